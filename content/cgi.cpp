// The CGI gateway: runs a script with the request's CGI environment and relays its output.
#include "content/generators.h"
#include "http/response.h"

namespace olb {

// Answered honestly until the CGI gateway replaces this body.
void RunCgiScript(const char* /*scriptPath*/, const char* /*query*/, HttpRequest& request,
                  Connection& connection) {
  SendErrorResponse(request, connection, "This resource type is not available yet",
                    "Not Implemented", 501);
}

}  // namespace olb
