// The one owner of the NDI runtime in this process: opens the library the
// first time something asks for NDI, keeps it loaded, and hands everything
// that talks to NDI the same function table. Nothing else opens the library.
//
// Threads: initialize and shutdown are serialised; the table is published
// with a release store, so any thread may read currentFunctionTable().
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/base/capture_lock_ranks.hpp"
#include "platform/ndi/ndi_function_table.hpp"
#include "platform/runtime/ordered_mutex.hpp"

namespace qel::capture {

class QELNDIManager {
 public:
  static QELNDIManager& shared();

  // The process uses shared(); tests may make managers of their own.
  QELNDIManager() = default;
  ~QELNDIManager();
  QELNDIManager(const QELNDIManager&) = delete;
  QELNDIManager& operator=(const QELNDIManager&) = delete;

  // Loads the runtime unless loaded; true when the table is available.
  bool initialize();
  // Destroys the runtime and closes the library. Nothing calls it: the
  // runtime stays loaded for the life of the process.
  void shutdown();

  bool isAvailable() const { return functionTable() != nullptr; }
  std::optional<std::string> version() const;
  // Why the last load failed; absent once a load succeeds.
  std::optional<std::string> loadError() const;
  void* libraryHandle() const;
  const platform::NDIFunctionTable* functionTable() const { return table_.load(std::memory_order_acquire); }

  // The shared manager's table, or null; never loads.
  static const platform::NDIFunctionTable* currentFunctionTable();

  // The places tried in order: the program's own lib folder, the runtime
  // folder the environment names (joined unchanged), the system library
  // folders, then the plain name for the loader's own search. Empty entries
  // are skipped.
  static std::vector<std::string> runtimeCandidates(std::string_view executableFolder, const char* runtimeFolder);

  // Replaces the candidates (the last one is also the final retry) so that
  // tests never reach a runtime installed on the machine. Before the first
  // initialize only.
  void setCandidatesForTesting(std::vector<std::string> candidates);

 private:
  std::vector<std::string> candidates() const;
  bool fail(std::string error, void* handle);

  mutable platform::OrderedMutex lock_{lock_rank::kNDIManager, "NDI runtime manager"};
  std::atomic<const platform::NDIFunctionTable*> table_{nullptr};
  // Every table ever published stays alive: a sender may still hold a
  // pointer read before a shutdown.
  std::vector<std::unique_ptr<platform::NDIFunctionTable>> tables_;
  void* libraryHandle_ = nullptr;
  std::optional<std::string> version_;
  std::optional<std::string> loadError_;
  std::optional<std::vector<std::string>> candidatesForTesting_;
};

}  // namespace qel::capture
