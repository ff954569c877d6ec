// How the development servers end: the first SIGINT or SIGTERM asks the
// server to stop and lets its connections end, a second one leaves at once.
#pragma once

#include <asio/signal_set.hpp>
#include <csignal>
#include <functional>
#include <string>
#include <system_error>

#include "platform/runtime/log.hpp"
#include "platform/runtime/main_executor.hpp"

namespace qel::tools {

// Runs `loop` until it stops. `stop(done)` asks the server to stop and
// calls `done` once its connections have ended.
inline void runUntilSignalled(platform::MainExecutor& loop, const std::string& loggerName,
                              const std::function<void(std::function<void()> done)>& stop) {
  asio::signal_set signals(loop.executor(), SIGINT, SIGTERM);
  bool stopping = false;
  std::function<void(const std::error_code&, int)> onSignal = [&](const std::error_code& error, int signal) {
    if (error) return;
    if (stopping) {
      loop.stop();
      return;
    }
    stopping = true;
    platform::logger(loggerName)->info("signal {}: shutting down", signal);
    signals.async_wait(onSignal);
    stop([&] {
      signals.cancel();
      loop.stop();
    });
  };
  signals.async_wait(onSignal);
  loop.run();
}

}  // namespace qel::tools
