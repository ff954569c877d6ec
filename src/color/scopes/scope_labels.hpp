// The short names the scope statement uses for colour parameters. They are
// the scopes' own spellings ("bt2020ncl", "dci-p3"), not the wire texts of
// the colour model.
#pragma once

#include <string_view>

#include "color/color_configuration.hpp"

namespace qel::color::ScopeLabels {

// "bt709", "bt2020ncl", "bt2020cl", "bt601".
std::string_view matrixName(MatrixCoefficients matrix);

// "bt709", "bt2020", "p3", "dci-p3".
std::string_view primariesName(ColorPrimaries primaries);

}  // namespace qel::color::ScopeLabels
