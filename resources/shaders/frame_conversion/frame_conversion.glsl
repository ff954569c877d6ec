// Shared by the five frame-conversion programs: the std430 parameter blocks'
// member types (mirrored, offsets pinned, in src/codecs/frame_conversion_kernels.hpp)
// and the sample arithmetic. src/codecs/frame_conversion_kernels.cpp is the
// reference these reproduce exactly: integer arithmetic for convert_samples,
// float arithmetic marked precise (one rounding per operation, no fused
// multiply-add) for the rest. Rounding is floor(x + 0.5) throughout (GLSL's
// round() leaves ties to the driver).
// Needs GL_ARB_gpu_shader_int64, enabled by each program.
#pragma once

struct ConversionParams {
  uint sd;  // source depth (RGB: 8 = 8-bit codes in texture 0, 16 = floats)
  uint sf;
  uint sh;
  uint sv;
  uint td;
  uint tf;
  uint th;
  uint tv;
  uint kind;  // 0 bi-planar, 1 '2vuy', 2 'v210', 3 'l10r' bytes, 4 RGB texture, 5 'yuvf'
  uint rowBytes;
  uint width;
  uint height;
  uint matrix;  // 1 BT.601, 2 BT.2020, other BT.709
  uint outWidth;
  uint outHeight;
  uint pad;
};

struct ResampleAxis {
  float scale;
  float offset;
  int limit;
  uint mode;  // 1 read 10-bit codes, 2 store 10-bit codes, 4 clamp normalised, 8 video range
};

// What a texture holds: how its texel values are read back.
const uint kTexelFloat = 0u;
const uint kTexelUnorm8 = 1u;
const uint kTexelUnorm16 = 2u;
const uint kTexelUnorm10 = 3u;

// The texture value as the reference sees it: unorm texels go back to their
// code and are divided explicitly, so every driver yields the same float.
vec4 qelTexelValue(vec4 texel, uint kind) {
  if (kind == kTexelUnorm8) return floor(texel * 255.0 + 0.5) / 255.0;
  if (kind == kTexelUnorm16) return floor(texel * 65535.0 + 0.5) / 65535.0;
  if (kind == kTexelUnorm10) return floor(texel * 1023.0 + 0.5) / 1023.0;
  return texel;
}

// The 10-bit code of a 16-bit texture value (10 bits in the high bits).
float qelTenBitCode(float value) {
  precise float code = floor(floor(value * 65535.0 + 0.5) / 64.0);
  return code;
}

// floor(n / d) for d > 0, with non-negative operands only (GLSL leaves
// negative integer division to the driver).
int64_t qelFloorDiv(int64_t n, int64_t d) {
  if (n >= 0l) return n / d;
  return -((-n + d - 1l) / d);
}

struct QelCodeMap {
  int64_t bias;
  int64_t add;
  int64_t numerator;
  int64_t denominator;
  int64_t low;
  int64_t high;
};

uint qelApply(QelCodeMap map, int64_t v) {
  int64_t rounded = map.add + qelFloorDiv(2l * (v - map.bias) * map.numerator + map.denominator, 2l * map.denominator);
  return uint(clamp(rounded, map.low, map.high));
}

int64_t qelLargest(uint depth) { return (1l << int(depth)) - 1l; }
int64_t qelStep(uint depth) { return 1l << int(depth - 8u); }
int64_t qelNeutral(uint depth) { return 1l << int(depth - 1u); }

void qelTargetBounds(inout QelCodeMap map, ConversionParams p) {
  map.low = p.tf != 0u ? 0l : qelStep(p.td);
  map.high = p.tf != 0u ? qelLargest(p.td) : qelLargest(p.td) - qelStep(p.td);
}

QelCodeMap qelLumaCodeMap(ConversionParams p) {
  QelCodeMap map;
  map.bias = p.sf != 0u ? 0l : 16l * qelStep(p.sd);
  map.denominator = p.sf != 0u ? qelLargest(p.sd) : 219l * qelStep(p.sd);
  map.add = p.tf != 0u ? 0l : 16l * qelStep(p.td);
  map.numerator = p.tf != 0u ? qelLargest(p.td) : 219l * qelStep(p.td);
  qelTargetBounds(map, p);
  return map;
}

QelCodeMap qelChromaCodeMap(ConversionParams p, int64_t weights) {
  QelCodeMap map;
  map.bias = weights * qelNeutral(p.sd);
  map.denominator = weights * (p.sf != 0u ? qelLargest(p.sd) : 224l * qelStep(p.sd));
  map.add = qelNeutral(p.td);
  map.numerator = p.tf != 0u ? qelLargest(p.td) : 224l * qelStep(p.td);
  qelTargetBounds(map, p);
  return map;
}

// Luma and colour-difference weights ×10000: (kr, kg, kb).
i64vec3 qelMatrixWeights(uint matrix) {
  if (matrix == 1u) return i64vec3(2990l, 5870l, 1140l);
  if (matrix == 2u) return i64vec3(2627l, 6780l, 593l);
  return i64vec3(2126l, 7152l, 722l);
}

QelCodeMap qelRgbLumaCodeMap(ConversionParams p, int64_t q) {
  QelCodeMap map;
  map.bias = 0l;
  map.denominator = 10000l * q;
  map.add = p.tf != 0u ? 0l : 16l * qelStep(p.td);
  map.numerator = p.tf != 0u ? qelLargest(p.td) : 219l * qelStep(p.td);
  qelTargetBounds(map, p);
  return map;
}

QelCodeMap qelRgbChromaCodeMap(ConversionParams p, int64_t q, int64_t weights, bool red) {
  i64vec3 k = qelMatrixWeights(p.matrix);
  QelCodeMap map;
  map.bias = 0l;
  map.denominator = weights * 2l * q * (10000l - (red ? k.x : k.z));
  map.add = qelNeutral(p.td);
  map.numerator = p.tf != 0u ? qelLargest(p.td) : 224l * qelStep(p.td);
  qelTargetBounds(map, p);
  return map;
}

// A float RGB value as an integer over 65536, clamped to ±64 first.
int64_t qelFixed(float value) {
  precise float scaled = clamp(value, -64.0, 64.0) * 65536.0 + 0.5;
  return int64_t(floor(scaled));
}
