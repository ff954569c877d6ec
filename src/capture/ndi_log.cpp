/*
 * Each logger is fetched by name on the first call and kept in a function-local static, which C++
 * initializes only once.
 */
#include "capture/ndi_log.hpp"

#include "capture/capture_source_defaults.hpp"
#include "platform/runtime/log.hpp"

namespace qel::capture {

std::shared_ptr<spdlog::logger> ndiLogger() {
  static const auto log = platform::logger("qel.capture.ndi");
  return log;
}

std::shared_ptr<spdlog::logger> ndiInputLogger() {
  static const auto log = platform::logger(kNDISourceLogLabel);
  return log;
}

}  // namespace qel::capture
