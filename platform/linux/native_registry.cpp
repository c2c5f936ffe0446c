// Linux has no registry of its own: the configuration is always a file.
#include "platform/native_registry.h"

namespace plat {

bool HasNativeRegistry() { return false; }

bool NativeRegistryHasKey(const char* /*path*/) { return false; }

int ReadNativeRegistry(const char* /*path*/, std::vector<NativeRegistryRecord>* out,
                       std::string* error) {
  out->clear();
  *error = "this system has no registry of its own";
  return kNativeRegistryNone;
}

int WriteNativeRegistry(const char* /*path*/, const std::vector<NativeRegistryRecord>& /*records*/,
                        std::string* error) {
  *error = "this system has no registry of its own";
  return kNativeRegistryNone;
}

}  // namespace plat
