// The pack kernels' shared parts: the destination rows, the pack block, the
// source samples and the colour transform to BT.709. Included by the three
// yuv_biplanar_pack_*.comp kernels; src/capture/decklink/cpu_converter_backend.cpp
// and rec709_output_transform.cpp are the CPU reference (the authority in
// tests), src/capture/decklink/gpu_converter_params.hpp the C++ mirror of
// the block.
#pragma once

// For its curves (inverseTransfer, forwardTransfer) and, through it, the
// BT.2390 tone map, so that the output and the renderer share one copy.
// Its uniform block stays unused here; its two plane samplers are the
// source planes: texture 0 Y', texture 1 CbCr.
#include "managed_colour/managed_colour.glsl"

layout(local_size_x = 16, local_size_y = 16) in;

// The packed rows, storageWordsPerRow words apart.
layout(std430, binding = 0) writeonly buffer PackedRows { uint packedWords[]; };

layout(std430, binding = 1) readonly buffer PackBlock {
  uint width;
  uint height;
  uint wordsPerRow;
  uint fullRange;
  uint tenBit;
  uint transformToRec709;
  int matrix;
  int transfer;
  int primaries;
  uint sequence;
  float peakLuminance;
}
params;

// What the transform derives from the block on the host, with the same
// functions as the CPU reference: the source primaries to BT.709 in linear
// light (row-major), the source's luminance weights and the HLG system
// gamma less one.
layout(std430, binding = 2) readonly buffer PackColour {
  float gamut[9];
  float sourceLuma[3];
  float hlgGammaMinusOne;
}
colour;

// A row of the storage buffer in whole words: the caller's row length
// rounded up, so that rows of any length start on a word.
uniform uint storageWordsPerRow;
// Luma pixels per chroma site across and down (1 or 2).
uniform ivec2 chromaDivisor;

// ---- Samples, at 10-bit scale (8-bit codes are v << 2) ----

float packCode(float v) {
  return params.tenBit != 0u ? floor(floor(v * 65535.0 + 0.5) / 64.0) : floor(v * 255.0 + 0.5) * 4.0;
}

float lumaSample(int x, int y) { return packCode(texelFetch(lumaTexture, ivec2(x, y), 0).r); }

vec2 chromaSample(int x, int y) {
  vec2 t = texelFetch(chromaTexture, ivec2(x / chromaDivisor.x, y / chromaDivisor.y), 0).rg;
  return vec2(packCode(t.r), packCode(t.g));
}

float roundCode(float v, float maximum) { return clamp(floor(v + 0.5), 0.0, maximum); }

// ---- Y'CbCr to R'G'B' with the source matrix and range ----

vec2 lumaWeightsOf(int matrixCode) {
  if (matrixCode == 1) return vec2(0.2627, 0.0593);
  if (matrixCode == 2) return vec2(0.299, 0.114);
  return vec2(0.2126, 0.0722);
}

vec3 decodeSource(float y, float cb, float cr) {
  float black = 64.0, lumaRange = 876.0, chromaRange = 896.0;
  if (params.fullRange != 0u) {
    black = 0.0;
    lumaRange = params.tenBit != 0u ? 1023.0 : 1020.0;
    chromaRange = lumaRange;
  }
  vec2 k = lumaWeightsOf(params.matrix);
  precise float kg = 1.0 - k.x - k.y;
  precise float yn = (y - black) / lumaRange;
  precise float cbn = (cb - 512.0) / chromaRange;
  precise float crn = (cr - 512.0) / chromaRange;
  precise float r = yn + 2.0 * (1.0 - k.x) * crn;
  precise float b = yn + 2.0 * (1.0 - k.y) * cbn;
  precise float g = (yn - k.x * r - k.y * b) / kg;
  return vec3(r, g, b);
}

// ---- The transform to BT.709 ----

// Video range with BT.709 in all three codes needs no conversion: such a
// source is repacked as it is.
bool transforms() {
  bool identity = params.fullRange == 0u && params.matrix == 0 && params.transfer == 0 && params.primaries == 0;
  return params.transformToRec709 != 0u && !identity;
}

// Light in cd/m² of a code (HLG: scene light 0 to 1), codes held to [0, 1].
float sourceLight(float code) {
  float c = clamp(code, 0.0, 1.0);
  if (params.transfer == 1) return inverseTransfer(c, 1u, 100.0);
  if (params.transfer == 2) return inverseTransfer(c, 4u, 100.0);
  if (params.transfer == 3) return inverseTransfer(c, 5u, 100.0);
  if (params.transfer == 4) return 52.37 / 48.0 * pow(c, 2.6) * 100.0;  // SMPTE ST 428-1
  return inverseTransfer(c, 0u, 100.0);
}

float encodeBT1886(float nits) { return forwardTransfer(clamp(nits / 100.0, 0.0, 1.0) * 100.0, 0u, 100.0); }

// BT.709-encoded R'G'B' of one pixel's codes.
vec3 encodedRGB(float y, float cb, float cr) {
  vec3 code = decodeSource(y, cb, cr);
  vec3 light = vec3(sourceLight(code.r), sourceLight(code.g), sourceLight(code.b));
  bool hlg = params.transfer == 3;
  if (hlg) {
    float ys = max(colour.sourceLuma[0] * light.r + colour.sourceLuma[1] * light.g + colour.sourceLuma[2] * light.b, 0.0);
    light *= params.peakLuminance * pow(max(min(ys, 1.0), 1e-6), colour.hlgGammaMinusOne);
  }
  vec3 target;
  for (int row = 0; row < 3; ++row) {
    target[row] = colour.gamut[row * 3] * light.r + colour.gamut[row * 3 + 1] * light.g + colour.gamut[row * 3 + 2] * light.b;
  }
  if (hlg || params.transfer == 2) {
    float luminance = 0.2126 * target.r + 0.7152 * target.g + 0.0722 * target.b;
    float nits = min(max(luminance, 0.0), 10000.0);
    float ratio = nits > 0.0 ? qelBT2390ToneMap(nits, params.peakLuminance) / nits : 1.0;
    target *= ratio;
  }
  return vec3(encodeBT1886(target.r), encodeBT1886(target.g), encodeBT1886(target.b));
}

// BT.709 video-range codes (10-bit scale, unrounded) of encoded R'G'B'.
vec3 rec709Codes(vec3 rgb) {
  float y = 0.2126 * rgb.r + 0.7152 * rgb.g + 0.0722 * rgb.b;
  return vec3(64.0 + 876.0 * y, 512.0 + 896.0 * (rgb.b - y) / 1.8556, 512.0 + 896.0 * (rgb.r - y) / 1.5748);
}

// ---- One pixel pair of a 4:2:2 row ----

struct PackedPair {
  uint y0;
  uint y1;
  uint cb;
  uint cr;
};

// Pair k of row `row` (2k below the width). The second pixel of an odd
// width's last pair repeats the first. Pass-through keeps the samples: the
// pair's chroma from its site, or (4:4:4) the two sites' mean rounded up.
PackedPair pairSamples(uint k, uint row) {
  int w = int(params.width), y = int(row);
  int a = int(2u * k), b = min(a + 1, w - 1);
  PackedPair pair;
  if (transforms()) {
    // One pixel a pass of a loop whose count the compiler cannot know, so
    // that the kernel holds one copy of the transform, not one per pixel
    // (a software renderer compiles each copy again for every texture
    // layout it meets).
    vec3 codes[2];
    int count = b - a + 1;
    for (int i = 0; i < count; ++i) {
      vec2 c = chromaSample(a + i, y);
      codes[i] = rec709Codes(encodedRGB(lumaSample(a + i, y), c.x, c.y));
    }
    if (count == 1) codes[1] = codes[0];
    pair.y0 = uint(roundCode(codes[0].x, 1023.0));
    pair.y1 = uint(roundCode(codes[1].x, 1023.0));
    pair.cb = uint(roundCode((codes[0].y + codes[1].y) * 0.5, 1023.0));
    pair.cr = uint(roundCode((codes[0].z + codes[1].z) * 0.5, 1023.0));
    return pair;
  }
  pair.y0 = uint(lumaSample(a, y));
  pair.y1 = uint(lumaSample(b, y));
  uvec2 ca = uvec2(chromaSample(a, y));
  if (chromaDivisor.x == 1) {
    uvec2 cbb = uvec2(chromaSample(b, y));
    pair.cb = (ca.x + cbb.x + 1u) >> 1;
    pair.cr = (ca.y + cbb.y + 1u) >> 1;
  } else {
    pair.cb = ca.x;
    pair.cr = ca.y;
  }
  return pair;
}

void storeWord(uint row, uint index, uint word) {
  if (index < storageWordsPerRow) packedWords[row * storageWordsPerRow + index] = word;
}
