// The directory listing: an HTML page with the entries of a mapped directory.
#include "content/generators.h"
#include "http/response.h"

namespace olb {

// Answered honestly until the directory listing replaces this body.
void ListDirectory(HttpRequest& request, Connection& connection, const char* /*matchedPrefix*/,
                   const char* /*directory*/) {
  SendErrorResponse(request, connection, "This resource type is not available yet",
                    "Not Implemented", 501);
}

}  // namespace olb
