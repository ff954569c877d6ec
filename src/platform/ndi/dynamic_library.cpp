/*
 * Wraps the dlopen family, turning a failed open into the loader's own message and making lookup
 * and close accept a null handle.
 */
#include "platform/ndi/dynamic_library.hpp"

#include <dlfcn.h>

namespace qel::platform {

std::expected<void*, std::string> openDynamicLibrary(const std::string& path) {
  // Clears any error left by an earlier loader call.
  dlerror();
  void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (handle != nullptr) return handle;
  const char* error = dlerror();
  return std::unexpected(std::string(error != nullptr ? error : "unknown error"));
}

void* dynamicLibrarySymbol(void* handle, const char* name) { return handle != nullptr ? dlsym(handle, name) : nullptr; }

void closeDynamicLibrary(void* handle) {
  if (handle != nullptr) dlclose(handle);
}

}  // namespace qel::platform
