/*
 * Reads one line through the caller's byte reader, discarding bytes beyond the limit up to the
 * line end; an empty line still succeeds.
 */
#include "platform/secret_line.h"

namespace plat {

int ReadSecretLineFrom(SecretByteReader next, void* context, std::string* out) {
  out->clear();
  bool readAny = false;
  char c;
  while (next(context, &c)) {
    readAny = true;
    if (c == '\n') break;
    if (out->size() < kMaxSecretLine) out->push_back(c);
  }
  if (!out->empty() && out->back() == '\r') out->pop_back();
  return readAny ? 0 : -1;
}

}  // namespace plat
