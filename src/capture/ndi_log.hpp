// The log of the NDI bridge: the runtime manager writes under "[NDI] ", the
// sender under "[NDI Sender] ".
#pragma once

#include <memory>

#include <spdlog/logger.h>

namespace qel::capture {

std::shared_ptr<spdlog::logger> ndiLogger();

}  // namespace qel::capture
