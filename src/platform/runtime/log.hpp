// Labelled loggers and messages logged once.
//
//   const auto log = platform::logger("qel.codecs.decoder");
//   log->warn("dropped {} frames", count);
//   QEL_LOG_ONCE(log, spdlog::level::warn, "no hardware decoder; using software");
//   platform::logOnce(log, "ssrc:" + std::to_string(ssrc), spdlog::level::info, "new stream {}", ssrc);
//
// logger(name) gives the one spdlog logger of that name, made on first use
// (all of them write to one shared stderr sink, at spdlog's global level and
// pattern) and registered with spdlog, so spdlog::get(name) finds it too.
//
// Threads: everything here is safe from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <string_view>
#include <utility>

#include <spdlog/logger.h>

namespace qel::platform {

std::shared_ptr<spdlog::logger> logger(std::string_view name);

// True the first time it sees `key` in this process, false ever after.
bool firstTimeFor(std::string_view key);

// Logs at most once per process for each `key`.
template <class... Args>
void logOnce(const std::shared_ptr<spdlog::logger>& log, std::string_view key, spdlog::level::level_enum level,
             spdlog::format_string_t<Args...> format, Args&&... args) {
  if (firstTimeFor(key)) log->log(level, format, std::forward<Args>(args)...);
}

}  // namespace qel::platform

// Logs at most once per process from this call site (per expansion of the
// macro; in a template or inline function, once for all of its uses).
#define QEL_LOG_ONCE(qelLogger_, level, ...)                         \
  do {                                                               \
    static std::atomic<bool> qelLoggedOnce_{false};                  \
    if (!qelLoggedOnce_.exchange(true, std::memory_order_relaxed)) { \
      (qelLogger_)->log(level, __VA_ARGS__);                         \
    }                                                                \
  } while (false)
