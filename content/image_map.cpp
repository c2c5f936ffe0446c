// Image maps: turns a click on a server-side image map into a redirect.
#include "content/generators.h"
#include "http/response.h"

namespace olb {

// Answered honestly until the image map reader replaces this body.
void HandleImageMap(const char* /*mapPath*/, const char* /*query*/, const HttpRequest& request,
                    Connection& connection) {
  SendErrorResponse(request, connection, "This resource type is not available yet",
                    "Not Implemented", 501);
}

}  // namespace olb
