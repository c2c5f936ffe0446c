// The response writers: a static file, an error page, a redirect and the 401 challenge,
// each with its access-log records.
#pragma once

#include "http/request.h"
#include "net/connection.h"
#include "platform/files.h"

namespace olb {

// Opens `path` and answers with it, or with the error page its open failure calls for.
void SendFileResponse(const HttpRequest& request, Connection& connection, const char* path);
// Answers from the small-file cache when it holds a good entry for `path` (no open, and no
// stat between two checks). False when it has none; nothing was sent then. With
// `withoutWaiting` it never waits on the socket: false (nothing sent) when it would have to
// send an error page, and what the socket does not take at once is left in
// `connection.unsent` for FinishUnsentAnswer.
bool SendCachedFileResponse(const HttpRequest& request, Connection& connection,
                            const char* path, bool withoutWaiting = false);
// For a runner: answers with a file too large for the cache but of at most
// kReadWholeMaxBytes, read whole and sent from memory, never waiting on the socket (what it
// does not take at once is left in `connection.unsent`). False, with nothing sent, for any
// other file, an error page to send, or a file that changed while it was read.
bool SendReadFileWithoutWaiting(const HttpRequest& request, Connection& connection,
                                const char* path);
// Sends the rest of `connection.unsent`, waiting as any answer does, and ends the answer
// (keep-alive, log records).
void FinishUnsentAnswer(const HttpRequest& request, Connection& connection);
// Drops an unsent answer that will not be finished.
void DropUnsentAnswer(Connection& connection);
// The error page for a file that could not be opened (404, 403 or 500).
void SendFileOpenFailure(const HttpRequest& request, Connection& connection,
                         plat::OpenError openError);
// Answers with a file already open: the size, the date and the bytes sent all come from this
// one descriptor, so a file replaced meanwhile cannot make the header disagree with the body.
// A small file is read whole for the cache and sent from memory with its header.
void SendOpenedFileResponse(const HttpRequest& request, Connection& connection, const char* path,
                            const plat::FileHandle& file, const plat::FileInfo& info);
void SendErrorResponse(const HttpRequest& request, Connection& connection, const char* message,
                       const char* title, int status);
void SendMovedResponse(const HttpRequest& request, Connection& connection, const char* location);
void SendAccessDeniedResponse(const HttpRequest& request, Connection& connection,
                              const char* realm);

// The local time in the log form, taken now.
void CurrentLogDate(char* out);

}  // namespace olb
