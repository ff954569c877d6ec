/*
 * Maps colour enumerators to fixed names through switches; the returned views point at string
 * literals, so they stay valid for the whole program.
 */
#include "color/scopes/scope_labels.hpp"

namespace qel::color::ScopeLabels {

std::string_view matrixName(MatrixCoefficients matrix) {
  switch (matrix) {
    case MatrixCoefficients::bt709: return "bt709";
    case MatrixCoefficients::bt2020nc: return "bt2020ncl";
    case MatrixCoefficients::bt2020c: return "bt2020cl";
    case MatrixCoefficients::bt601: return "bt601";
  }
  // Reached only by a value without a case above, which gets an empty name.
  return {};
}

std::string_view primariesName(ColorPrimaries primaries) {
  switch (primaries) {
    case ColorPrimaries::rec709: return "bt709";
    case ColorPrimaries::rec2020: return "bt2020";
    case ColorPrimaries::displayP3: return "p3";
    case ColorPrimaries::dciP3: return "dci-p3";
  }
  return {};
}

}  // namespace qel::color::ScopeLabels
