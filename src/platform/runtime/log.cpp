/*
 * Finds or creates named spdlog loggers that share one stderr sink, and remembers seen keys so
 * that a message can be limited to once per process.
 */
#include "platform/runtime/log.hpp"

#include <mutex>
#include <set>
#include <string>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace qel::platform {
namespace {

std::mutex& loggerMutex() {
  static std::mutex mutex;
  return mutex;
}

spdlog::sink_ptr sharedSink() {
  static const auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
  return sink;
}

}  // namespace

std::shared_ptr<spdlog::logger> logger(std::string_view name) {
  const std::string key(name);
  // spdlog's registry throws when a name is registered twice, so
  // look-up-or-create happens under one lock.
  const std::lock_guard lock(loggerMutex());
  if (auto existing = spdlog::get(key)) return existing;
  auto created = std::make_shared<spdlog::logger>(key, sharedSink());
  // Registers the new logger, so the next call with this name returns it from the lookup above.
  spdlog::initialize_logger(created);
  return created;
}

bool firstTimeFor(std::string_view key) {
  static std::mutex mutex;
  // std::less<> lets contains() take the string_view without building a std::string.
  static std::set<std::string, std::less<>> seen;
  const std::lock_guard lock(mutex);
  if (seen.contains(key)) return false;
  seen.emplace(key);
  return true;
}

}  // namespace qel::platform
