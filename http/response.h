// The response writers: a static file, an error page, a redirect and the 401 challenge,
// each with its access-log records.
#pragma once

#include "core/connection.h"
#include "http/request.h"

namespace olb {

void SendFileResponse(const HttpRequest& request, Connection& connection, const char* path);
void SendErrorResponse(const HttpRequest& request, Connection& connection, const char* message,
                       const char* title, int status);
void SendMovedResponse(const HttpRequest& request, Connection& connection, const char* location);
void SendAccessDeniedResponse(const HttpRequest& request, Connection& connection,
                              const char* realm);

// The local time in the log form, taken now.
void CurrentLogDate(char* out);

}  // namespace olb
