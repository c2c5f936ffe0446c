// The pieces of the directory listing: the entry list and its merge sort, the URL decoder,
// and the makers of the page head and of one entry's line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace olb {

// One directory entry with its finished line. The texts belong to the listing's arena.
struct ListingEntry {
  int isDirectory = 0;
  const char* sortName = nullptr;  // the name, followed by "/" for a directory
  const char* line = nullptr;      // the finished HTML line, CR LF included
  int lineLength = 0;              // bytes of `line`
  ListingEntry* next = nullptr;
};

// Sorts the list starting at `first`: directories before files, each group by name without
// regard to letter case; equal entries keep their order. Returns the new first entry.
ListingEntry* SortListingEntries(ListingEntry* first);
// Merges two sorted lists; on a tie the entry of `earlier` comes first.
ListingEntry* MergeListingEntries(ListingEntry* later, ListingEntry* earlier);

// Decodes the %-escapes of `text` in place.
void DecodeUrl(char* text);

// The name column's width in characters; names on this platform are UTF-8.
constexpr size_t kNameColumnWidth = 35;
// What the name column shows of a name: its first `bytes`, which make `characters`
// characters (at most kNameColumnWidth), a UTF-8 sequence counting as one character, a
// control byte as the four of its visible form \xHH, and any other byte as one; never cut
// inside a sequence or a visible form.
struct NameColumn {
  size_t bytes = 0;
  size_t characters = 0;
};
NameColumn CutNameColumn(std::string_view name);

// Room that MakeListingLine needs for a name of `nameLength` bytes.
size_t ListingLineBound(size_t nameLength);
// Writes the entry's line into `out` (ListingLineBound bytes at least) and returns its
// length. `logDate` is the entry's last-write time in the log form.
size_t MakeListingLine(char* out, std::string_view name, bool isDirectory, uint64_t size,
                       const char* logDate);

// Room that MakeListingHead needs for a URL of `urlLength` bytes.
size_t ListingHeadBound(size_t urlLength);
// Writes the page head for `url` (as the client sent it) under the mapping `prefix` into
// `out` (ListingHeadBound bytes at least) and returns its length.
size_t MakeListingHead(char* out, std::string_view url, std::string_view prefix);

}  // namespace olb
