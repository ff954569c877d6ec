// Opening a shared library at run time: thin calls over the dynamic loader
// that hand back its error text instead of leaving it in dlerror().
#pragma once

#include <expected>
#include <string>

namespace qel::platform {

// Lazy binding, local visibility: the library's names stay out of the
// program's global namespace.
std::expected<void*, std::string> openDynamicLibrary(const std::string& path);
void* dynamicLibrarySymbol(void* handle, const char* name);
void closeDynamicLibrary(void* handle);

}  // namespace qel::platform
