// Where the process's DeckLink API comes from.
//
// api() resolves once, in this order: an API the process installed (tests
// and tools); the port library named by QEL_DECKLINK_RUNTIME; the vendor
// port library beside the program (<executable folder>/../lib/qel/
// libqel_decklink_vendor.so) when present; otherwise none, which callers
// treat as "no DeckLink API". Loaded libraries are never unloaded: objects
// they made may live until the process ends.
//
// Threads: any.
#pragma once

#include <filesystem>
#include <memory>

#include "platform/decklink/device_port.hpp"

namespace qel::platform::decklink {

class DeckLinkRuntime {
 public:
  // Restores the previously installed API when it goes.
  class Installation {
   public:
    Installation(const Installation&) = delete;
    Installation& operator=(const Installation&) = delete;
    ~Installation();

   private:
    friend class DeckLinkRuntime;
    explicit Installation(std::shared_ptr<Api> previous) : previous_(std::move(previous)) {}
    std::shared_ptr<Api> previous_;
  };

  static std::shared_ptr<Api> api();

  [[nodiscard]] static Installation install(std::shared_ptr<Api> api);

  // Opens a port library and asks it for an API; empty (with one log line)
  // when the file cannot be opened, lacks the entry or speaks another ABI.
  static std::shared_ptr<Api> loadPortLibrary(const std::filesystem::path& path);

  // The vendor library's place relative to the running program.
  static std::filesystem::path vendorLibraryPath();
};

}  // namespace qel::platform::decklink
