// Resource dispatch: which resource and handler answer a parsed request.
#pragma once

#include "config/mappings.h"
#include "http/request.h"
#include "http/response.h"
#include "net/connection.h"

namespace olb {

constexpr size_t kPathSize = 260;  // working paths and URL texts: 259 characters and the NUL

// Answers a parsed request: what the answer was.
AnswerKind DispatchRequest(HttpRequest& request, Connection& connection);
// What the mapping rules check of a request and its connection; `remoteUser` receives the
// user a credentials check grants.
MapAsker MapAskerOf(HttpRequest& request, const Connection& connection);
void ServeSimpleRequest(HttpRequest& request, Connection& connection);
// Splits `url` at its first "?": 1 when there was one, else 0. Both outputs hold kPathSize
// bytes; a longer part is cut (the callers refuse such URLs before splitting).
int SplitQuery(char* query, char* path, const char* url);

}  // namespace olb
