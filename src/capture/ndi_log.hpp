// The logs of the NDI bridge: the runtime manager writes under "[NDI] ", the
// sender under "[NDI Sender] "; the input side (discovery, the receiver and
// the capture source) writes to the capture source's log, the bridges under
// "[NDI Discovery] " and "[NDI Receiver] ".
#pragma once

#include <memory>

#include <spdlog/logger.h>

namespace qel::capture {

std::shared_ptr<spdlog::logger> ndiLogger();
std::shared_ptr<spdlog::logger> ndiInputLogger();

}  // namespace qel::capture
