/*
 * Builds RGB conversion matrices from chromaticities. Each primary set yields a matrix from linear
 * RGB to XYZ; a conversion chains the source's matrix, a white adaptation where the whites differ,
 * and the inverse of the target's matrix. The luminance weights are read from the same RGB to XYZ
 * matrix, so they agree with the conversions. Intermediate work stays in double and is narrowed to
 * float only in the results.
 */
#include "color/video_gamut_transform.hpp"

namespace qel::color::VideoGamutTransform {

namespace {

using Vector3d = std::array<double, 3>;

// The product applies b first and a second when it acts on a column vector, so the chains below
// read from right to left.
Matrix3x3d multiply(const Matrix3x3d& a, const Matrix3x3d& b) {
  Matrix3x3d product{};
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column) {
      double sum = 0;
      for (int k = 0; k < 3; ++k) sum += a[row][k] * b[k][column];
      product[row][column] = sum;
    }
  }
  return product;
}

Vector3d multiply(const Matrix3x3d& m, const Vector3d& v) {
  Vector3d product{};
  for (int row = 0; row < 3; ++row) product[row] = m[row][0] * v[0] + m[row][1] * v[1] + m[row][2] * v[2];
  return product;
}

// The inverse by cofactors. Every matrix inverted here is built from fixed,
// non-degenerate primaries, so the determinant is never near zero.
Matrix3x3d inverse(const Matrix3x3d& m) {
  // Cofactors of the first row, used twice: they give the determinant and, scaled, the first
  // column of the result. The inverse needs the cofactors transposed, which is why they run down
  // the column and not along the row.
  const double c00 = m[1][1] * m[2][2] - m[1][2] * m[2][1];
  const double c01 = m[1][2] * m[2][0] - m[1][0] * m[2][2];
  const double c02 = m[1][0] * m[2][1] - m[1][1] * m[2][0];
  const double determinant = m[0][0] * c00 + m[0][1] * c01 + m[0][2] * c02;
  const double s = 1.0 / determinant;
  return {{
      {c00 * s, (m[0][2] * m[2][1] - m[0][1] * m[2][2]) * s, (m[0][1] * m[1][2] - m[0][2] * m[1][1]) * s},
      {c01 * s, (m[0][0] * m[2][2] - m[0][2] * m[2][0]) * s, (m[0][2] * m[1][0] - m[0][0] * m[1][2]) * s},
      {c02 * s, (m[0][1] * m[2][0] - m[0][0] * m[2][1]) * s, (m[0][0] * m[1][1] - m[0][1] * m[1][0]) * s},
  }};
}

Matrix3x3d diagonal(const Vector3d& v) { return {{{v[0], 0, 0}, {0, v[1], 0}, {0, 0, v[2]}}}; }

// XYZ of a chromaticity at Y = 1.
Vector3d xyzColumn(platform::Chromaticity c) { return {c.x / c.y, 1.0, (1.0 - c.x - c.y) / c.y}; }

// Bradford adaptation of XYZ from one white to another.
Matrix3x3d bradfordAdaptation(platform::Chromaticity sourceWhite, platform::Chromaticity targetWhite) {
  constexpr Matrix3x3d kBradford{{
      {0.8951, 0.2664, -0.1614},
      {-0.7502, 1.7135, 0.0367},
      {0.0389, -0.0685, 1.0296},
  }};
  const Vector3d source = multiply(kBradford, xyzColumn(sourceWhite));
  const Vector3d target = multiply(kBradford, xyzColumn(targetWhite));
  // Works in cone-like responses, where adaptation is one gain per channel. Equal whites would
  // give gains of 1 and hence the identity, up to rounding.
  const Vector3d scale{target[0] / source[0], target[1] / source[1], target[2] / source[2]};
  // Read from the right: into cone responses, scale, and back to XYZ.
  return multiply(inverse(kBradford), multiply(diagonal(scale), kBradford));
}

}  // namespace

namespace {
Matrix3x3d primaryMatrixOf(const platform::ColorSpacePrimaries& set) {
  return normalizedPrimaryMatrix(set.red, set.green, set.blue, set.white);
}
}  // namespace

platform::ColorSpacePrimaries chromaticities(core::VTColorPrimaries primaries) {
  using P = platform::ColorSpacePrimaries;
  switch (primaries) {
    case core::VTColorPrimaries::bt709: return P::bt709();
    case core::VTColorPrimaries::bt2020: return P::bt2020();
    case core::VTColorPrimaries::displayP3: return P::displayP3();
    case core::VTColorPrimaries::dciP3: return P::dciP3();
    case core::VTColorPrimaries::smpteC: return P::smpteC();
    case core::VTColorPrimaries::ebu3213: return P::ebu3213();
  }
  // Reached only by a value outside the enumeration, as the switch covers every case.
  return P::bt709();
}

Matrix3x3d normalizedPrimaryMatrix(platform::Chromaticity red, platform::Chromaticity green,
                                   platform::Chromaticity blue, platform::Chromaticity white) {
  const Vector3d r = xyzColumn(red);
  const Vector3d g = xyzColumn(green);
  const Vector3d b = xyzColumn(blue);
  const Matrix3x3d primaries{{{r[0], g[0], b[0]}, {r[1], g[1], b[1]}, {r[2], g[2], b[2]}}};
  // The columns so far have Y = 1 each, which fixes the primaries' directions but not their
  // strengths. Solving for the white gives the strengths that make R = G = B = 1 land on it: a
  // white of (0.3127, 0.3290) is XYZ (0.9505, 1, 1.0891), so the Y row of the finished matrix sums
  // to 1.
  const Vector3d scale = multiply(inverse(primaries), xyzColumn(white));
  return multiply(primaries, diagonal(scale));
}

Matrix3x3f matrix(core::VTColorPrimaries source, core::VTColorPrimaries target) {
  // Returned early because the computed product of a matrix and its inverse could miss exact ones
  // and zeros by rounding.
  if (source == target) return {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  const auto sourceSet = chromaticities(source);
  const auto targetSet = chromaticities(target);
  Matrix3x3d m = primaryMatrixOf(sourceSet);
  // Adaptation acts on XYZ, so it has to come after the source matrix and before the target's
  // inverse. Without it, source white would not map to equal target RGB.
  if (sourceSet.white != targetSet.white) m = multiply(bradfordAdaptation(sourceSet.white, targetSet.white), m);
  m = multiply(inverse(primaryMatrixOf(targetSet)), m);

  Matrix3x3f single{};
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column) single[row][column] = static_cast<float>(m[row][column]);
  }
  return single;
}

std::array<float, 3> luminanceCoefficients(core::VTColorPrimaries primaries) {
  const Matrix3x3d npm = primaryMatrixOf(chromaticities(primaries));
  return {static_cast<float>(npm[1][0]), static_cast<float>(npm[1][1]), static_cast<float>(npm[1][2])};
}

}  // namespace qel::color::VideoGamutTransform
