// Waiting for a std::future in a test that talks to real threads or sockets:
// with a bound that is not a timing (an answer that takes this long is a
// hang), so a broken peer fails the test instead of stalling the suite.
#pragma once

#include <chrono>
#include <future>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace qel::test_support {

template <class T>
T awaitFuture(std::future<T>& future, std::chrono::nanoseconds bound = std::chrono::seconds(60)) {
  if (future.wait_for(bound) != std::future_status::ready) throw std::runtime_error("no answer on loopback");
  return future.get();
}

// Runs `work` on `loop` (anything with post()) and waits for its result:
// how a test thread reaches objects owned by a running main loop.
template <class Loop, class F>
auto runOnLoop(Loop& loop, F work) {
  std::packaged_task<std::invoke_result_t<F&>()> job(std::move(work));
  auto result = job.get_future();
  loop.post([&job] { job(); });
  return result.get();
}

}  // namespace qel::test_support
