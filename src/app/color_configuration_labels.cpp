#include "app/color_configuration_labels.hpp"

#include <array>
#include <string_view>

namespace qel::app {

ColorConfigurationLabels colorConfigurationLabels(const color::ColorConfiguration& configuration) {
  static constexpr std::array<std::string_view, 4> kPrimaries{"Rec. 709", "Rec. 2020", "Display P3", "DCI-P3"};
  static constexpr std::array<std::string_view, 5> kTransfers{"sRGB", "Gamma 2.4", "Gamma 2.6", "PQ (ST.2084)", "HLG"};
  static constexpr std::array<std::string_view, 4> kMatrices{"BT.709", "BT.2020 NCL", "BT.2020 CL", "BT.601"};
  ColorConfigurationLabels labels{
      .primaries = std::string(kPrimaries.at(static_cast<std::size_t>(configuration.primaries))),
      .transfer = std::string(kTransfers.at(static_cast<std::size_t>(configuration.transfer))),
      .matrix = std::string(kMatrices.at(static_cast<std::size_t>(configuration.matrix))),
      .range = configuration.range == core::SignalRange::full ? "Full" : "Video (Limited)",
      .hdrMode = std::nullopt,
  };
  if (configuration.transfer == color::TransferFunction::pq) labels.hdrMode = "PQ (ST.2084)";
  if (configuration.transfer == color::TransferFunction::hlg) labels.hdrMode = "HLG";
  return labels;
}

}  // namespace qel::app
