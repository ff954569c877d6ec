#include "capture/ndi_log.hpp"

#include "platform/runtime/log.hpp"

namespace qel::capture {

std::shared_ptr<spdlog::logger> ndiLogger() {
  static const auto log = platform::logger("qel.capture.ndi");
  return log;
}

}  // namespace qel::capture
