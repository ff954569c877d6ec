// The five labels of the window's colour line for a colour configuration;
// the media side publishes them as the stream's colour labels.
//
// Thread note: pure; any thread.
#pragma once

#include <optional>
#include <string>

#include "color/color_configuration.hpp"

namespace qel::app {

struct ColorConfigurationLabels {
  std::string primaries;
  std::string transfer;
  std::string matrix;
  std::string range;
  std::optional<std::string> hdrMode;  // absent for SDR transfers
  friend bool operator==(const ColorConfigurationLabels&, const ColorConfigurationLabels&) = default;
};

ColorConfigurationLabels colorConfigurationLabels(const color::ColorConfiguration& configuration);

}  // namespace qel::app
