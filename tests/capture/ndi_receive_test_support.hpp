// Shared by the NDI input bridges' cases: the main loop they post to, driven
// by the test thread while the bridges' own threads run for real.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "platform/runtime/manual_executor.hpp"

namespace qel::capture::testing_ndi_input {

// Runs what the bridges posted until `done` holds or `limit` has passed;
// true when it held.
inline bool pumpUntil(platform::ManualExecutor& mainLoop, const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    mainLoop.runUntilIdle();
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

inline double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace qel::capture::testing_ndi_input
