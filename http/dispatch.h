// Resource dispatch: which resource and handler answer a parsed request.
#pragma once

#include "http/request.h"
#include "net/connection.h"

namespace olb {

constexpr size_t kPathSize = 260;  // working paths and URL texts: 259 characters and the NUL

void DispatchRequest(HttpRequest& request, Connection& connection);
// The same dispatch, for a request that must be answered without waiting on the network:
// only a small cached file that needs no credentials check, when the socket takes the
// answer at once. False, with nothing sent or logged, for any other request.
bool DispatchReadyRequest(HttpRequest& request, Connection& connection);
void ServeSimpleRequest(HttpRequest& request, Connection& connection);
// Splits `url` at its first "?": 1 when there was one, else 0. Both outputs hold kPathSize
// bytes; a longer part is cut (the callers refuse such URLs before splitting).
int SplitQuery(char* query, char* path, const char* url);

}  // namespace olb
