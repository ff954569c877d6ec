// The colour module's one labelled logger. Colour code runs per picture, so
// its failure lines are logged once per process (QEL_LOG_ONCE), never per
// frame.
#pragma once

#include <memory>

#include "platform/runtime/log.hpp"

namespace qel::color {

inline const std::shared_ptr<spdlog::logger>& colorLogger() {
  static const std::shared_ptr<spdlog::logger> log = platform::logger("qel.color");
  return log;
}

}  // namespace qel::color
