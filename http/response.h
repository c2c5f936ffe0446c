// The response writers: a static file, an error page, a redirect and the 401 challenge,
// each with its access-log records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "http/file_cache.h"
#include "http/request.h"
#include "net/connection.h"
#include "platform/files.h"

namespace olb {

// What an answer was, for the caller that chooses how the connection waits for its next
// request: a whole static file of at most kReadWholeMaxBytes that was sent from memory (a
// cache entry) or that can be read whole, or anything else. Only a connection kept alive
// asks (an error page ends it).
enum class AnswerKind { kOther, kSmallFile };

// The most a file answer's header holds.
constexpr size_t kFileHeaderSize = 512;

// A 200 answer with a file, made ready to send and not sent yet: its header and where its
// body comes from.
struct PreparedFile {
  FixedText<kFileHeaderSize> header;
  // The body from memory (a cache entry, or a version read for this answer alone), or
  // nullptr: for HEAD, or when the rest of the body goes out from `descriptor`.
  CachedFileRef bytes;
  // The open file a version read for this answer alone came from.
  plat::FileHandle descriptor;
  uint64_t size = 0;  // of the file, as the header announces it
  bool head = false;  // HEAD: the header alone is sent, the size is logged
};

// Why a file answer could not be prepared.
enum class Prepared {
  kReady,
  kNone,        // no such answer here (no cache entry; a file not of the right size...)
  kFileTime,    // the file's time could not be converted: an error page is due
  kHeaderLong,  // the header did not fit (an overlong MIME type): an error page is due
};
// Prepares the answer from the small-file cache when it holds a good entry for `path` (no
// open, and no stat between two checks).
Prepared PrepareCachedFile(const HttpRequest& request, const char* path, PreparedFile* out);
// Prepares the answer with a file too large for the cache but of at most
// kReadWholeMaxBytes, read whole into memory for this answer alone (the descriptor is kept
// with it). kNone for a file that cannot be opened, of another size, or that changed while
// it was read.
Prepared PrepareReadWholeFile(const HttpRequest& request, const char* path, PreparedFile* out);
// Sends what is left of a prepared answer after its first `*sent` bytes (header and body),
// waiting up to `timeoutMs` for the socket; 0 sends only what it takes at once. The result
// of plat::SendAllGathered (kSendWouldWait when it took only part); `sent` grows by what
// went out.
int SendPreparedFile(Connection& connection, const PreparedFile& file, int timeoutMs,
                     uint64_t* sent);
// Ends a prepared answer of which `sent` bytes went out: the connection's keepAlive, and
// the access-log records.
void EndPreparedFile(const HttpRequest& request, Connection& connection, const PreparedFile& file,
                     uint64_t sent);

// Opens `path` and answers with it, or with the error page its open failure calls for.
void SendFileResponse(const HttpRequest& request, Connection& connection, const char* path);
// Answers from the small-file cache when it holds a good entry for `path`, or with the
// error page such an entry calls for. False when it has none; nothing was sent then.
bool SendCachedFileResponse(const HttpRequest& request, Connection& connection,
                            const char* path);
// The error page for a file that could not be opened (404, 403 or 500).
void SendFileOpenFailure(const HttpRequest& request, Connection& connection,
                         plat::OpenError openError);
// Answers with a file already open: the size, the date and the bytes sent all come from this
// one descriptor, so a file replaced meanwhile cannot make the header disagree with the body.
// A small file is read whole for the cache and sent from memory with its header.
AnswerKind SendOpenedFileResponse(const HttpRequest& request, Connection& connection,
                                  const char* path, const plat::FileHandle& file,
                                  const plat::FileInfo& info);
void SendErrorResponse(const HttpRequest& request, Connection& connection, const char* message,
                       const char* title, int status);
void SendMovedResponse(const HttpRequest& request, Connection& connection, const char* location);
void SendAccessDeniedResponse(const HttpRequest& request, Connection& connection,
                              const char* realm);

// "DNS Entry" without a ":port" after it. A bracketed address keeps its brackets.
std::string_view ServerHostPart(std::string_view serverName);
// The start of an absolute URL of this site as `connection` reached it, without a final "/":
// "http://" and "DNS Entry" on the plain port; on the HTTPS port "https://", the host of
// "DNS Entry" and the HTTPS port (none for 443).
std::string SiteOrigin(const Connection& connection);
// The same for the HTTPS port, whichever port the connection reached.
std::string SecureSiteOrigin();

// The local time in the log form, taken now.
void CurrentLogDate(char* out);

}  // namespace olb
