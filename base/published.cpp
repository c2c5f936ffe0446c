// The list of published configuration tables and the per-connection pin over all of them.
#include "base/published.h"

#include <atomic>

namespace olb {
namespace {

struct PinnableList {
  std::array<PinnableTable*, PinnedConfiguration::kMaxTables> tables = {};
  size_t count = 0;
};

// Filled during static initialisation, read-only afterwards.
PinnableList& Pinnables() {
  static PinnableList list;
  return list;
}

}  // namespace

namespace {
// Counts the tables published so far; a pin remembers the count it was taken at.
std::atomic<uint32_t> publishedVersion{0};
}  // namespace

void NoteTablePublished() { publishedVersion.fetch_add(1, std::memory_order_release); }

void RegisterPinnableTable(PinnableTable* table) {
  PinnableList& list = Pinnables();
  // More tables than kMaxTables is a build fault; such a table would simply not be pinned.
  if (list.count < list.tables.size()) list.tables[list.count++] = table;
}

PinnedConfiguration::PinnedConfiguration() {
  // Read before the tables: a table published meanwhile only makes the pin look older.
  version_ = publishedVersion.load(std::memory_order_acquire);
  PinnableList& list = Pinnables();
  for (size_t i = 0; i < list.count; ++i) held_[i] = list.tables[i]->PinCurrent();
}

PinnedConfiguration::~PinnedConfiguration() {
  PinnableList& list = Pinnables();
  for (size_t i = 0; i < list.count; ++i) list.tables[i]->Unpin();
}

bool PinnedConfiguration::IsCurrent() const {
  return version_ == publishedVersion.load(std::memory_order_acquire);
}

AdoptedConfiguration::AdoptedConfiguration(const PinnedConfiguration& configuration) {
  PinnableList& list = Pinnables();
  for (size_t i = 0; i < list.count; ++i) list.tables[i]->PinHeld(configuration.held_[i].get());
}

AdoptedConfiguration::~AdoptedConfiguration() {
  PinnableList& list = Pinnables();
  for (size_t i = 0; i < list.count; ++i) list.tables[i]->Unpin();
}

}  // namespace olb
