// The relay receiver's logger, shared by its connection and its reconnect
// loop.
#pragma once

#include <memory>

#include <spdlog/logger.h>

#include "platform/runtime/log.hpp"

namespace qel::native::transport_core {

inline const std::shared_ptr<spdlog::logger>& receiver_log() {
  static const auto log = platform::logger("qel.native.transport-core.relay-receiver");
  return log;
}

}  // namespace qel::native::transport_core
