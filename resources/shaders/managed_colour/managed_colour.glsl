// The managed colour kernels' shared parts: the parameter block, the
// transfer curves, the source sample and the linear pixel. Included by
// linearize.comp and manage_colour.comp; src/media/managed_colour_reference.cpp
// is the CPU reference (the authority in tests) and
// src/media/managed_colour_params.hpp the C++ mirror of the block.
#pragma once

#include "bt2390_tone_map.glsl"

// std140: every float3 of the design is a vec4 here (w unused).
layout(std140, binding = 0) uniform Params {
  mat3 transform;  // source primaries to target primaries, linear light
  vec4 sourceLuma;
  vec4 targetLuma;
  vec4 slope;
  vec4 offset;
  vec4 power;
  vec4 domainMin;
  vec4 domainMax;
  uint sourceTransfer;  // 0 BT.709, 1 sRGB, 2 gamma 2.4, 3 gamma 2.6, 4 PQ, 5 HLG
  uint targetTransfer;
  uint matrix;  // 0 BT.709, 1 BT.601, 2 BT.2020 non-constant luminance
  uint depth;
  uint horizontal;
  uint vertical;
  uint full;
  uint rgb;
  uint grade;
  uint lutSize;
  uint toneMap;
  uint prefiltered;
  float sdrWhite;
  float hlgPeak;
  float pad0;
  float hdrPeak;
  float saturation;
  float siteX;
  float siteY;
  float pad3;
};

layout(binding = 0) uniform sampler2D lumaTexture;
layout(binding = 1) uniform sampler2D chromaTexture;

// Light of one code value; display-referred curves keep the sign.
float inverseTransfer(float code, uint transfer, float white) {
  float c = abs(code);
  float s = code < 0.0 ? -1.0 : 1.0;
  if (transfer == 0u || transfer == 2u) return s * pow(c, 2.4) * white;
  if (transfer == 1u) return s * (c <= 0.04045 ? c / 12.92 : pow((c + 0.055) / 1.055, 2.4)) * white;
  if (transfer == 3u) return s * pow(c, 2.6) * white;
  if (transfer == 4u) {
    float v = pow(clamp(code, 0.0, 1.0), 1.0 / 78.84375);
    return 10000.0 * pow(max(v - 0.8359375, 0.0) / max(18.8515625 - 18.6875 * v, 1e-8), 1.0 / 0.1593017578125);
  }
  float h = max(code, 0.0);
  return h <= 0.5 ? h * h / 3.0 : (exp((h - 0.55991073) / 0.17883277) + 0.28466892) / 12.0;
}

float forwardTransfer(float light, uint transfer, float white) {
  float n = abs(light) / white;
  float s = light < 0.0 ? -1.0 : 1.0;
  if (transfer == 0u || transfer == 2u) return s * pow(n, 1.0 / 2.4);
  if (transfer == 1u) return s * (n <= 0.0031308 ? 12.92 * n : 1.055 * pow(n, 1.0 / 2.4) - 0.055);
  if (transfer == 3u) return s * pow(n, 1.0 / 2.6);
  if (transfer == 4u) {
    float v = pow(max(light, 0.0) / 10000.0, 0.1593017578125);
    return pow((0.8359375 + 18.8515625 * v) / (1.0 + 18.6875 * v), 78.84375);
  }
  float h = max(light, 0.0);
  return h <= 1.0 / 12.0 ? sqrt(3.0 * h) : 0.17883277 * log(12.0 * h - 0.28466892) + 0.55991073;
}

// The integer code of a normalised texel: 10-bit samples sit in the high
// bits of 16-bit words.
float sampleCode(float v) { return depth == 10u ? floor(floor(v * 65535.0 + 0.5) / 64.0) : floor(v * 255.0 + 0.5); }

vec2 chromaCodes(ivec2 cell) {
  ivec2 size = textureSize(chromaTexture, 0);
  vec2 t = texelFetch(chromaTexture, clamp(cell, ivec2(0), size - 1), 0).rg;
  return vec2(sampleCode(t.r), sampleCode(t.g));
}

vec3 sourceRGB(ivec2 pos) {
  if (rgb != 0u) return texelFetch(lumaTexture, pos, 0).rgb;
  float maximum = exp2(float(depth)) - 1.0;
  float centre = exp2(float(depth - 1u));
  float scale = exp2(float(depth) - 8.0);
  float y = sampleCode(texelFetch(lumaTexture, pos, 0).r);

  vec2 step = vec2(float(horizontal), float(vertical));
  vec2 at = (vec2(pos) - vec2(siteX, siteY) * (step - 1.0)) / step;
  vec2 cellF = floor(at);
  vec2 f = at - cellF;
  ivec2 cell = ivec2(cellF);
  vec2 c00 = chromaCodes(cell);
  vec2 c10 = chromaCodes(cell + ivec2(1, 0));
  vec2 c01 = chromaCodes(cell + ivec2(0, 1));
  vec2 c11 = chromaCodes(cell + ivec2(1, 1));
  vec2 c = mix(mix(c00, c10, f.x), mix(c01, c11, f.x), f.y);

  float yn, cb, cr;
  if (full != 0u) {
    yn = y / maximum;
    cb = (c.x - centre) / maximum;
    cr = (c.y - centre) / maximum;
  } else {
    yn = (y - 16.0 * scale) / (219.0 * scale);
    cb = (c.x - centre) / (224.0 * scale);
    cr = (c.y - centre) / (224.0 * scale);
  }
  float kr = matrix == 1u ? 0.299 : (matrix == 2u ? 0.2627 : 0.2126);
  float kb = matrix == 1u ? 0.114 : (matrix == 2u ? 0.0593 : 0.0722);
  float r = yn + 2.0 * (1.0 - kr) * cr;
  float b = yn + 2.0 * (1.0 - kb) * cb;
  float g = (yn - kr * r - kb * b) / (1.0 - kr - kb);
  return vec3(r, g, b);
}

float hlgGamma() { return 1.2 + 0.42 * log(hlgPeak / 1000.0) / log(10.0); }

vec3 linearPixel(ivec2 pos) {
  ivec2 size = textureSize(lumaTexture, 0);
  vec3 code = sourceRGB(clamp(pos, ivec2(0), size - 1));
  vec3 light = vec3(inverseTransfer(code.r, sourceTransfer, sdrWhite), inverseTransfer(code.g, sourceTransfer, sdrWhite),
                    inverseTransfer(code.b, sourceTransfer, sdrWhite));
  if (sourceTransfer == 5u) {
    float ys = max(dot(light, sourceLuma.rgb), 0.0);
    light = light * hlgPeak * pow(max(ys, 1e-12), hlgGamma() - 1.0);
  }
  return transform * light;
}
