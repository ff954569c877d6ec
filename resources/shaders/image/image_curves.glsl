// Transfer curves of the image layer in both directions, per channel, as
// src/platform/image/color_matching.cpp computes them (that file is the
// reference). Kinds: 0 linear, 1 sRGB, 2 BT.709, 3 pure power, 4 PQ (nits),
// 5 HLG (scene light, no OOTF), 6 SMPTE 240M, 7 an ICC cube (no curve).
#pragma once

float qelImageSigned(float v, float magnitude) { return v < 0.0 ? -magnitude : magnitude; }

float qelImageDecode(uint kind, float exponent, float code) {
  float a = abs(code);
  if (kind == 1u) return qelImageSigned(code, a <= 0.04045 ? a / 12.92 : pow((a + 0.055) / 1.055, 2.4));
  if (kind == 2u) return qelImageSigned(code, a < 0.081 ? a / 4.5 : pow((a + 0.099) / 1.099, 1.0 / 0.45));
  if (kind == 3u) return qelImageSigned(code, pow(a, exponent));
  if (kind == 4u) {
    float v = pow(clamp(code, 0.0, 1.0), 1.0 / 78.84375);
    return 10000.0 * pow(max(v - 0.8359375, 0.0) / max(18.8515625 - 18.6875 * v, 1e-8), 1.0 / 0.1593017578125);
  }
  if (kind == 5u) {
    float c = max(code, 0.0);
    return c <= 0.5 ? c * c / 3.0 : (exp((c - 0.55991073) / 0.17883277) + 0.28466892) / 12.0;
  }
  if (kind == 6u) return qelImageSigned(code, a < 0.0913 ? a / 4.0 : pow((a + 0.1115) / 1.1115, 1.0 / 0.45));
  return code;
}

float qelImageEncode(uint kind, float exponent, float light) {
  float a = abs(light);
  if (kind == 1u) return qelImageSigned(light, a <= 0.0031308 ? a * 12.92 : 1.055 * pow(a, 1.0 / 2.4) - 0.055);
  if (kind == 2u) return qelImageSigned(light, a < 0.018 ? a * 4.5 : 1.099 * pow(a, 0.45) - 0.099);
  if (kind == 3u) return qelImageSigned(light, pow(a, 1.0 / exponent));
  if (kind == 4u) {
    float v = pow(max(light, 0.0) / 10000.0, 0.1593017578125);
    return pow((0.8359375 + 18.8515625 * v) / (1.0 + 18.6875 * v), 78.84375);
  }
  if (kind == 5u) {
    float s = max(light, 0.0);
    return s <= 1.0 / 12.0 ? sqrt(3.0 * s) : 0.17883277 * log(12.0 * s - 0.28466892) + 0.55991073;
  }
  if (kind == 6u) return qelImageSigned(light, a < 0.0228 ? a * 4.0 : 1.1115 * pow(a, 0.45) - 0.1115);
  return light;
}

// Trilinear look-up in a cube of `size` points per edge, texel by texel in
// float (never through the sampler), input clamped to [0, 1].
vec3 qelImageCube(sampler3D cube, int size, vec3 rgb) {
  vec3 position = clamp(rgb, 0.0, 1.0) * float(size - 1);
  ivec3 lo = min(ivec3(position), ivec3(size - 1));
  ivec3 hi = min(lo + 1, ivec3(size - 1));
  vec3 f = position - vec3(lo);
  vec3 c00 = mix(texelFetch(cube, ivec3(lo.x, lo.y, lo.z), 0).rgb, texelFetch(cube, ivec3(hi.x, lo.y, lo.z), 0).rgb, f.x);
  vec3 c10 = mix(texelFetch(cube, ivec3(lo.x, hi.y, lo.z), 0).rgb, texelFetch(cube, ivec3(hi.x, hi.y, lo.z), 0).rgb, f.x);
  vec3 c01 = mix(texelFetch(cube, ivec3(lo.x, lo.y, hi.z), 0).rgb, texelFetch(cube, ivec3(hi.x, lo.y, hi.z), 0).rgb, f.x);
  vec3 c11 = mix(texelFetch(cube, ivec3(lo.x, hi.y, hi.z), 0).rgb, texelFetch(cube, ivec3(hi.x, hi.y, hi.z), 0).rgb, f.x);
  return mix(mix(c00, c10, f.y), mix(c01, c11, f.y), f.z);
}
