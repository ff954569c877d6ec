// The stand-in NDI runtime loaded into the shared manager once per test
// process, for the cases that send through it.
#pragma once

#include <gtest/gtest.h>

#include "capture/qel_ndi_manager.hpp"
#include "fake_ndi/fake_ndi_client.hpp"

namespace qel::capture::testing_ndi {

inline const test::FakeNdiClient& fakeRuntime() {
  static const test::FakeNdiClient client = [] {
    auto& manager = QELNDIManager::shared();
    if (!manager.isAvailable()) {
      manager.setCandidatesForTesting({test::fakeNdiLibrary("full")});
      manager.initialize();
    }
    return test::FakeNdiClient(manager.libraryHandle());
  }();
  return client;
}

// Loads the runtime and clears what it saw; fails the test when it cannot.
inline const test::FakeNdiClient& freshFakeRuntime() {
  const auto& fake = fakeRuntime();
  EXPECT_TRUE(fake.valid()) << QELNDIManager::shared().loadError().value_or("");
  if (fake.valid()) fake.reset();
  return fake;
}

}  // namespace qel::capture::testing_ndi
