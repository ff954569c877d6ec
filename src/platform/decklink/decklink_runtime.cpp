/*
 * Hands out the process's DeckLink API as a shared pointer. An installed API sits in mutex-guarded
 * state and is looked at first on each api() call; without one, a library is looked up and loaded
 * a single time and that outcome is kept, even when it is empty. Installation objects put back
 * what they replaced, so nested ones must end in reverse order.
 */
#include "platform/decklink/decklink_runtime.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>
#include <system_error>

#include "platform/decklink/port_library_abi.hpp"
#include "platform/runtime/log.hpp"

namespace qel::platform::decklink {

namespace {

auto log() {
  static const auto logger = platform::logger("qel.platform.decklink");
  return logger;
}

struct Installed {
  std::mutex mutex;
  std::shared_ptr<Api> api;
};

Installed& installed() {
  static Installed state;
  return state;
}

std::shared_ptr<Api> resolveFromEnvironmentOrProgram() {
  // An empty variable counts as unset. A named library that fails to load gives no API; the vendor
  // library is not tried instead.
  if (const char* named = std::getenv("QEL_DECKLINK_RUNTIME"); named && *named) {
    return DeckLinkRuntime::loadPortLibrary(named);
  }
  const auto vendor = DeckLinkRuntime::vendorLibraryPath();
  std::error_code error;
  // Checking first keeps a missing vendor library silent, as loadPortLibrary would log a warning.
  if (!vendor.empty() && std::filesystem::exists(vendor, error)) return DeckLinkRuntime::loadPortLibrary(vendor);
  return nullptr;
}

}  // namespace

DeckLinkRuntime::Installation::~Installation() {
  auto& state = installed();
  std::lock_guard lock(state.mutex);
  state.api = std::move(previous_);
}

DeckLinkRuntime::Installation DeckLinkRuntime::install(std::shared_ptr<Api> api) {
  auto& state = installed();
  std::lock_guard lock(state.mutex);
  auto previous = std::move(state.api);
  state.api = std::move(api);
  return Installation(std::move(previous));
}

std::shared_ptr<Api> DeckLinkRuntime::api() {
  {
    auto& state = installed();
    std::lock_guard lock(state.mutex);
    // The caller's copy keeps this API alive even after its Installation ends.
    if (state.api) return state.api;
  }
  // Never destroyed: the API may run threads and hold objects of a library
  // that stays loaded, and tearing it down at exit would race with what
  // other statics and thread-locals are already gone.
  static const auto* const resolved = new std::shared_ptr<Api>(resolveFromEnvironmentOrProgram());
  return *resolved;
}

// RTLD_NOW makes unresolved functions fail here rather than at a later call.
std::shared_ptr<Api> DeckLinkRuntime::loadPortLibrary(const std::filesystem::path& path) {
  // Never closed: the API's objects, and the code behind their vtables, may
  // outlive every holder we know of.
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    // dlerror() clears the message as it returns it, so it is read just once.
    const char* why = ::dlerror();
    log()->warn("DeckLink port library {} could not be opened: {}", path.string(), why ? why : "unknown error");
    return nullptr;
  }
  auto entry = reinterpret_cast<QelDeckLinkPortEntryFunction>(::dlsym(library, QEL_DECKLINK_PORT_ENTRY_NAME));
  if (!entry) {
    log()->warn("DeckLink port library {} has no entry {}", path.string(), QEL_DECKLINK_PORT_ENTRY_NAME);
    return nullptr;
  }
  const PortLibraryEntry* description = entry();
  // The order matters: null is ruled out before any field is read, and createApi is called only
  // once version and size match.
  if (!description || description->abiVersion != kPortAbiVersion || description->size != sizeof(PortLibraryEntry) ||
      !description->createApi) {
    log()->warn("DeckLink port library {} speaks ABI {} (size {}), this program needs {} (size {})", path.string(),
                description ? description->abiVersion : 0, description ? description->size : 0, kPortAbiVersion,
                sizeof(PortLibraryEntry));
    return nullptr;
  }
  return std::shared_ptr<Api>(description->createApi());
}

std::filesystem::path DeckLinkRuntime::vendorLibraryPath() {
  std::error_code error;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  // For example, /opt/qel/bin/app gives /opt/qel/lib/qel/libqel_decklink_vendor.so.
  return program.parent_path().parent_path() / "lib" / "qel" / "libqel_decklink_vendor.so";
}

}  // namespace qel::platform::decklink
