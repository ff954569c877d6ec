#version 430 core
// SMPTE RP 219 colour bars, laid out on a 1920-wide reference and scaled to
// the width: 7/12 of the height 75 % bars between 40 % grey sides, 1/12 the
// 100 % cyan / 75 % white / 100 % blue row, 1/12 the 100 % yellow / ramp /
// 100 % red row, the bottom quarter 15 % grey sides around black, white and
// the -2 %, 0, +2 %, 0, +4 % black set. Always BT.709 at video range. The
// geometry is in double precision, as in the CPU reference, so that the
// same pixels fall on the same side of every edge.
layout(binding = 0, r16) uniform writeonly image2D lumaOut;
layout(binding = 1, rg16) uniform writeonly image2D chromaOut;
#include "decklink_output.glsl"

layout(std430, binding = 0) readonly buffer TestPatternBlock {
  uint width;
  uint height;
  uint pattern;
  uint bt2020;
  uint fullRange;
  uint tenBit;
  uint hdrTransfer;
}
params;

const vec3 kBars[8] = vec3[8](vec3(1, 1, 1), vec3(1, 1, 0), vec3(0, 1, 1), vec3(0, 1, 0), vec3(1, 0, 1), vec3(1, 0, 0),
                              vec3(0, 0, 1), vec3(0, 0, 0));

vec3 rp219Colour(int x, int y, int width, int height) {
  double at = (double(x) + 0.5lf) * 1920.0lf / double(width);
  double down = (double(y) + 0.5lf) * 12.0lf / double(height);
  const double side = 240.0lf;
  const double bar = 1440.0lf / 7.0lf;
  bool left = at < side, right = at >= 1920.0lf - side;
  if (down < 7.0lf) {
    if (left || right) return vec3(0.4);
    precise vec3 colour = kBars[int(min((at - side) / bar, 6.0lf))] * 0.75;
    return colour;
  }
  if (down < 8.0lf) {
    if (left) return vec3(0, 1, 1);
    if (right) return vec3(0, 0, 1);
    return vec3(0.75);
  }
  if (down < 9.0lf) {
    if (left) return vec3(1, 1, 0);
    if (right) return vec3(1, 0, 0);
    return vec3(float((at - side) / (1920.0lf - 2.0lf * side)));
  }
  if (left || right) return vec3(0.15);
  double inside = at - side;
  // Widths in bars, left to right; they add up to the seven bars.
  const double widths[9] = double[9](1.5lf, 2.0lf, 5.0lf / 6.0lf, 1.0lf / 3.0lf, 1.0lf / 3.0lf, 1.0lf / 3.0lf,
                                     1.0lf / 3.0lf, 1.0lf / 3.0lf, 1.0lf);
  const float levels[9] = float[9](0.0, 1.0, 0.0, -0.02, 0.0, 0.02, 0.0, 0.04, 0.0);
  double end = 0.0lf;
  for (int i = 0; i < 9; ++i) {
    end += widths[i] * bar;
    if (inside < end) return vec3(levels[i]);
  }
  return vec3(0.0);
}

void main() {
  ivec2 at = ivec2(gl_GlobalInvocationID.xy);
  if (at.x >= int(params.width) || at.y >= int(params.height)) return;
  bool tenBit = params.tenBit != 0u;
  vec3 rgb = rp219Colour(at.x, at.y, int(params.width), int(params.height));
  storeOutput(at, encodeYCbCr(rgb, outputWeights(false), outputLevels(false, tenBit)), tenBit);
}
