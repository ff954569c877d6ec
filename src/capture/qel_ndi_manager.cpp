#include "capture/qel_ndi_manager.hpp"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "capture/ndi_log.hpp"
#include "platform/ndi/dynamic_library.hpp"

#ifndef QEL_LIBRARY_ARCHITECTURE
#define QEL_LIBRARY_ARCHITECTURE ""
#endif

namespace qel::capture {

namespace {

// The folder of the running program, or empty when /proc cannot say.
std::string executableFolder() {
  std::array<char, 4096> path{};
  const ssize_t length = readlink("/proc/self/exe", path.data(), path.size() - 1);
  if (length <= 0) return {};
  std::string text(path.data(), static_cast<std::size_t>(length));
  const auto slash = text.rfind('/');
  return slash == std::string::npos ? std::string() : text.substr(0, slash);
}

}  // namespace

QELNDIManager& QELNDIManager::shared() {
  // Never destroyed: senders on other threads may outlive static destruction.
  static auto* const manager = new QELNDIManager();
  return *manager;
}

QELNDIManager::~QELNDIManager() {
  // Only tests' own managers end; the runtime itself is left as it is.
  platform::closeDynamicLibrary(libraryHandle_);
}

const platform::NDIFunctionTable* QELNDIManager::currentFunctionTable() { return shared().functionTable(); }

std::vector<std::string> QELNDIManager::runtimeCandidates(std::string_view executableFolder,
                                                          const char* runtimeFolder) {
  const std::string name = platform::kNDIRuntimeLibraryName;
  std::vector<std::string> candidates;
  candidates.push_back(executableFolder.empty() ? std::string() : std::string(executableFolder) + "/../lib/" + name);
  candidates.push_back(runtimeFolder != nullptr ? std::string(runtimeFolder) + "/" + name : std::string());
  candidates.push_back("/usr/local/lib/" + name);
  candidates.push_back("/usr/lib/" + name);
  const std::string architecture = QEL_LIBRARY_ARCHITECTURE;
  candidates.push_back(architecture.empty() ? std::string() : "/usr/lib/" + architecture + "/" + name);
  candidates.push_back(name);
  return candidates;
}

void QELNDIManager::setCandidatesForTesting(std::vector<std::string> candidates) {
  const std::lock_guard lock(lock_);
  candidatesForTesting_ = std::move(candidates);
}

std::vector<std::string> QELNDIManager::candidates() const {
  if (candidatesForTesting_) return *candidatesForTesting_;
  return runtimeCandidates(executableFolder(), std::getenv("NDI_RUNTIME_DIR_V6"));
}

bool QELNDIManager::initialize() {
  const std::lock_guard lock(lock_);
  if (functionTable() != nullptr) return true;

  const auto log = ndiLogger();
  const std::vector<std::string> paths = candidates();
  void* handle = nullptr;
  for (const std::string& path : paths) {
    if (path.empty()) continue;
    if (auto opened = platform::openDynamicLibrary(path)) {
      handle = *opened;
      log->info("[NDI] Loaded runtime from: {}", path);
      break;
    }
  }
  if (handle == nullptr) {
    // One more try by the last (plain) name: its error is the one reported.
    const std::string last = paths.empty() ? std::string(platform::kNDIRuntimeLibraryName) : paths.back();
    auto opened = platform::openDynamicLibrary(last);
    if (!opened) return fail("NDI runtime not found: " + opened.error(), nullptr);
    handle = *opened;
  }
  libraryHandle_ = handle;

  using LoadEntry = const void* (*)();
  const auto load = reinterpret_cast<LoadEntry>(platform::dynamicLibrarySymbol(handle, platform::kNDIRuntimeLoadSymbol));
  if (load == nullptr) {
    return fail(std::string(platform::kNDIRuntimeLoadSymbol) + " symbol not found in " +
                    platform::kNDIRuntimeLibraryName,
                handle);
  }
  if (load() == nullptr) return fail("NDIlib_v6_load() returned NULL", handle);
  auto resolved = platform::resolveNDIFunctionTable(handle);
  if (!resolved) {
    return fail(resolved.error() + " symbol not found in " + platform::kNDIRuntimeLibraryName, handle);
  }
  if (!resolved->initialize()) return fail("NDIlib_initialize() failed -- CPU may not be supported", handle);

  const char* versionText = resolved->version != nullptr ? resolved->version() : nullptr;
  version_ = versionText != nullptr ? std::string(versionText) : std::string("unknown");
  loadError_.reset();
  tables_.push_back(std::make_unique<platform::NDIFunctionTable>(*resolved));
  table_.store(tables_.back().get(), std::memory_order_release);
  log->info("[NDI] Initialized: {}", *version_);
  return true;
}

bool QELNDIManager::fail(std::string error, void* handle) {
  ndiLogger()->error("[NDI] {}", error);
  loadError_ = std::move(error);
  platform::closeDynamicLibrary(handle);
  libraryHandle_ = nullptr;
  return false;
}

void QELNDIManager::shutdown() {
  const std::lock_guard lock(lock_);
  if (const auto* table = functionTable()) table->destroy();
  table_.store(nullptr, std::memory_order_release);
  platform::closeDynamicLibrary(libraryHandle_);
  libraryHandle_ = nullptr;
  ndiLogger()->info("[NDI] Shutdown complete");
}

std::optional<std::string> QELNDIManager::version() const {
  const std::lock_guard lock(lock_);
  return version_;
}

std::optional<std::string> QELNDIManager::loadError() const {
  const std::lock_guard lock(lock_);
  return loadError_;
}

void* QELNDIManager::libraryHandle() const {
  const std::lock_guard lock(lock_);
  return libraryHandle_;
}

}  // namespace qel::capture
