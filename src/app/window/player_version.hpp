// The running program's version: the build's project version.
#pragma once

#include <string_view>

namespace qel::app {

std::string_view playerVersion();

}  // namespace qel::app
