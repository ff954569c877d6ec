// The video renderer's shared parts: the conversion parameter block, the
// Y'CbCr decoding and the presentation transfer codes 0 to 7. Included by
// every kernel and fragment function of the renderer. The C++ mirror of the
// block is src/media/gpu_video_render_params.hpp, and
// src/media/gpu_video_render_reference.cpp is the CPU reference that tests
// hold these functions against.
#pragma once

#include "bt2390_tone_map.glsl"

// std140, 112 bytes; offsets pinned on the C++ side.
layout(std140, binding = 0) uniform ConvertParams {
  uint transferFunction;  // presentation transfer code, 0 to 7
  uint matrix;            // 0 BT.709, 1 BT.2020, 2 BT.601
  uint range;             // 1 full, 0 video
  uint width;             // luma size
  uint height;
  uint isHDROutput;
  uint sourceBitDepth;  // 8 or 10
  float sourcePeakNits;
  mat3 gamut;        // source primaries to display primaries, linear light
  vec4 sourceLuma;   // Kr, Kg, Kb of the source primaries (w unused)
  vec2 chromaOffset; // chroma siting, in chroma texels
};

// Code values of one sample, from a normalised texel: 10-bit samples sit in
// the high bits of 16-bit words.
float qelSampleCode(float v) {
  return sourceBitDepth == 10u ? floor(floor(v * 65535.0 + 0.5) / 64.0) : floor(v * 255.0 + 0.5);
}

vec3 qelYCbCrToRGB(float yCode, float cbCode, float crCode) {
  float scale = sourceBitDepth == 10u ? 4.0 : 1.0;
  float maxCode = sourceBitDepth == 10u ? 1023.0 : 255.0;
  float y, cb, cr;
  if (range == 1u) {
    y = yCode / maxCode;
    cb = (cbCode - 128.0 * scale) / maxCode;
    cr = (crCode - 128.0 * scale) / maxCode;
  } else {
    y = (yCode - 16.0 * scale) / (219.0 * scale);
    cb = (cbCode - 128.0 * scale) / (224.0 * scale);
    cr = (crCode - 128.0 * scale) / (224.0 * scale);
  }
  float kr = matrix == 1u ? 0.2627 : (matrix == 2u ? 0.299 : 0.2126);
  float kb = matrix == 1u ? 0.0593 : (matrix == 2u ? 0.114 : 0.0722);
  float kg = 1.0 - kr - kb;
  float r = y + 2.0 * (1.0 - kr) * cr;
  float b = y + 2.0 * (1.0 - kb) * cb;
  float g = (y - kr * r - kb * b) / kg;
  return vec3(r, g, b);
}

float qelPQToNits(float e) { return qelBT2390PQInverse(clamp(e, 0.0, 1.0)); }

// HLG inverse OETF: signal to scene light in 0...1.
float qelHLGToScene(float e) {
  float h = clamp(e, 0.0, 1.0);
  return h <= 0.5 ? h * h / 3.0 : (exp((h - 0.55991073) / 0.17883277) + 0.28466892) / 12.0;
}

float qelSceneToHLG(float s) {
  float h = max(s, 0.0);
  return h <= 1.0 / 12.0 ? sqrt(3.0 * h) : 0.17883277 * log(12.0 * h - 0.28466892) + 0.55991073;
}

// Display-referred curves keep the sign, so extended values survive.
float qelPower(float e, float gamma) { return e < 0.0 ? -pow(-e, gamma) : pow(e, gamma); }

float qelSRGBToLinear(float e) {
  float c = abs(e);
  float l = c <= 0.04045 ? c / 12.92 : pow((c + 0.055) / 1.055, 2.4);
  return e < 0.0 ? -l : l;
}

// Light in cd/m² (source primaries) to extended linear SDR (1.0 = 100 cd/m²)
// in display primaries, through the BT.2390 curve on luminance.
vec3 qelToneMapToSDR(vec3 nits) {
  float y = dot(sourceLuma.rgb, nits);
  vec3 mapped = y > 0.0 ? nits * (qelBT2390ToneMap(y, sourcePeakNits) / y) : vec3(0.0);
  return gamut * (mapped / 100.0);
}

// A non-linear source colour (source primaries) as the presentation
// transfer code asks for it.
vec3 qelPresent(vec3 e) {
  uint code = transferFunction;
  if (code == 0u) {
    return qelToneMapToSDR(vec3(qelPQToNits(e.r), qelPQToNits(e.g), qelPQToNits(e.b)));
  }
  if (code == 1u) {
    // HLG reference OOTF: a 1000 cd/m² display, system gamma 1.2.
    vec3 scene = vec3(qelHLGToScene(e.r), qelHLGToScene(e.g), qelHLGToScene(e.b));
    float ys = max(dot(sourceLuma.rgb, scene), 0.0);
    return qelToneMapToSDR(1000.0 * pow(ys, 0.2) * scene);
  }
  if (code == 3u) return gamut * vec3(qelPower(e.r, 2.4), qelPower(e.g, 2.4), qelPower(e.b, 2.4));
  if (code == 4u) return gamut * vec3(qelSRGBToLinear(e.r), qelSRGBToLinear(e.g), qelSRGBToLinear(e.b));
  if (code == 5u) return gamut * vec3(qelPower(e.r, 2.6), qelPower(e.g, 2.6), qelPower(e.b, 2.6));
  if (code == 6u) {
    vec3 nits = max(gamut * vec3(qelPQToNits(e.r), qelPQToNits(e.g), qelPQToNits(e.b)), vec3(0.0));
    return vec3(qelBT2390PQ(min(nits.r, 10000.0)), qelBT2390PQ(min(nits.g, 10000.0)), qelBT2390PQ(min(nits.b, 10000.0)));
  }
  if (code == 7u) {
    vec3 scene = gamut * vec3(qelHLGToScene(e.r), qelHLGToScene(e.g), qelHLGToScene(e.b));
    return vec3(qelSceneToHLG(scene.r), qelSceneToHLG(scene.g), qelSceneToHLG(scene.b));
  }
  return e;  // 2: the layer's own encoding
}

// Bilinear filtering by hand from texel fetches, at a position in texel
// units (texel centres at .5), clamped at the edges, so that the CPU
// reference can do exactly the same.
vec4 qelBilinear(sampler2D source, vec2 position) {
  ivec2 size = textureSize(source, 0);
  vec2 t = position - 0.5;
  vec2 base = floor(t);
  vec2 f = t - base;
  ivec2 i0 = clamp(ivec2(base), ivec2(0), size - 1);
  ivec2 i1 = clamp(ivec2(base) + 1, ivec2(0), size - 1);
  vec4 a = texelFetch(source, ivec2(i0.x, i0.y), 0);
  vec4 b = texelFetch(source, ivec2(i1.x, i0.y), 0);
  vec4 c = texelFetch(source, ivec2(i0.x, i1.y), 0);
  vec4 d = texelFetch(source, ivec2(i1.x, i1.y), 0);
  return mix(mix(a, b, f.x), mix(c, d, f.x), f.y);
}

// Code values of luma and chroma at a luma position (texel units). Codes
// are filtered after conversion to code values, as the reference does.
vec3 qelSampleYCbCr(sampler2D luma, sampler2D chroma, vec2 position) {
  vec2 lumaSize = vec2(textureSize(luma, 0));
  vec2 chromaSize = vec2(textureSize(chroma, 0));
  vec2 subsampling = lumaSize / chromaSize;
  float y = qelBilinear(luma, position).r;
  vec2 c = qelBilinear(chroma, position / subsampling + chromaOffset).rg;
  float scale = sourceBitDepth == 10u ? 65535.0 / 64.0 : 255.0;
  return vec3(y * scale, c.x * scale, c.y * scale);
}
