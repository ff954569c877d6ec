// The stand-in NDI runtime, loaded into the shared manager the way a
// deployment finds its runtime (NDI_RUNTIME_DIR_V6, set before the first
// load), once per test process: a loaded runtime stays loaded.
#pragma once

#include <cstdlib>

#include "capture/qel_ndi_manager.hpp"
#include "fake_ndi/fake_ndi_client.hpp"

namespace qel::app::test {

inline const qel::test::FakeNdiClient& playerFakeNdiRuntime() {
  static const qel::test::FakeNdiClient client = [] {
    auto& manager = capture::QELNDIManager::shared();
    if (!manager.isAvailable()) {
      setenv("NDI_RUNTIME_DIR_V6", qel::test::fakeNdiFolder("full").c_str(), 1);
      manager.initialize();
    }
    return qel::test::FakeNdiClient(manager.libraryHandle());
  }();
  return client;
}

}  // namespace qel::app::test
