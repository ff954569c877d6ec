#include "platform/runtime/sleep.hpp"

#include <asio/use_awaitable.hpp>

namespace qel::platform {

asio::awaitable<void> sleepFor(RunLoop& loop, Duration delay) { co_await asyncSleep(loop, delay, asio::use_awaitable); }

}  // namespace qel::platform
