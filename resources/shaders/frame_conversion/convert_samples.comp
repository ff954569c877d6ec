#version 430 core
#extension GL_ARB_gpu_shader_int64 : require
// Y'CbCr or RGB to bi-planar Y'CbCr codes: one invocation per output luma
// sample; those inside the output chroma plane also write chroma.
#include "frame_conversion.glsl"

layout(local_size_x = 16, local_size_y = 16) in;

layout(std430, binding = 0) readonly buffer InputBytes { uint inputWords[]; };
layout(std430, binding = 1) readonly buffer Parameters { ConversionParams params; };
layout(std430, binding = 2) writeonly buffer LumaOut { uint lumaCodes[]; };
layout(std430, binding = 3) writeonly buffer ChromaOut { uint chromaCodes[]; };  // Cb | Cr << 16

layout(binding = 0) uniform sampler2D texture0;  // kind 0: luma; kind 4: RGB
layout(binding = 1) uniform sampler2D texture1;  // kind 0: CbCr; kind 4 with pad: chroma-grid RGB

uint byteAt(uint offset) {
  if ((offset >> 2) >= uint(inputWords.length())) return 0u;
  return (inputWords[offset >> 2] >> ((offset & 3u) * 8u)) & 0xFFu;
}

uint wordAt(uint offset) {
  return byteAt(offset) | (byteAt(offset + 1u) << 8) | (byteAt(offset + 2u) << 16) | (byteAt(offset + 3u) << 24);
}

int64_t planeCode(float value, uint depth) {
  if (depth == 10u) return int64_t(qelTenBitCode(value));
  return int64_t(floor(value * 255.0 + 0.5));
}

// (Y, Cb, Cr) codes of a packed source at luma position (x, y).
ivec3 packedYuvAt(int x, int y) {
  uint kind = params.kind;
  if (kind == 2u) {
    uint o = uint(y) * params.rowBytes + uint(x / 6) * 16u;
    uint w0 = wordAt(o), w1 = wordAt(o + 4u), w2 = wordAt(o + 8u), w3 = wordAt(o + 12u);
    uint ys[6] = uint[6](w0 >> 10, w1, w1 >> 20, w2 >> 10, w3, w3 >> 20);
    uint cbs[3] = uint[3](w0, w1 >> 10, w2 >> 20);
    uint crs[3] = uint[3](w0 >> 20, w2, w3 >> 10);
    int i = x % 6;
    return ivec3(ys[i] & 0x3FFu, cbs[i / 2] & 0x3FFu, crs[i / 2] & 0x3FFu);
  }
  uint o = uint(y) * params.rowBytes + uint(x / 2) * 4u;
  bool odd = (x & 1) != 0;
  if (kind == 5u) return ivec3(byteAt(o + (odd ? 2u : 0u)), byteAt(o + 1u), byteAt(o + 3u));
  return ivec3(byteAt(o + (odd ? 3u : 1u)), byteAt(o), byteAt(o + 2u));
}

int64_t sourceLuma(int x, int y) {
  if (params.kind == 0u) return planeCode(texelFetch(texture0, ivec2(x, y), 0).r, params.sd);
  return int64_t(packedYuvAt(x, y).x);
}

i64vec2 sourceChroma(int x, int y) {
  if (params.kind == 0u) {
    vec4 t = texelFetch(texture1, ivec2(x / int(params.sh), y / int(params.sv)), 0);
    return i64vec2(planeCode(t.r, params.sd), planeCode(t.g, params.sd));
  }
  ivec3 codes = packedYuvAt(x, y);
  return i64vec2(codes.y, codes.z);
}

// RGB of texture 0 or the 'l10r' bytes at an input position, as floats.
vec3 rgbFloatAt(int x, int y) {
  if (params.kind == 3u) {
    uint word = wordAt(uint(y) * params.rowBytes + 4u * uint(x));
    return vec3(float((word >> 20) & 0x3FFu) / 1023.0, float((word >> 10) & 0x3FFu) / 1023.0,
                float(word & 0x3FFu) / 1023.0);
  }
  return qelTexelValue(texelFetch(texture0, ivec2(x, y), 0), params.sd == 8u ? kTexelUnorm8 : kTexelFloat).rgb;
}

int clampIndex(int value, uint size) { return clamp(value, 0, int(size) - 1); }

// RGB under output position (x, y) as integers over q.
i64vec3 scaledRgbAt(int x, int y, out int64_t q) {
  if (params.width == params.outWidth && params.height == params.outHeight) {
    int ix = clampIndex(x, params.width), iy = clampIndex(y, params.height);
    if (params.kind == 3u) {
      uint word = wordAt(uint(iy) * params.rowBytes + 4u * uint(ix));
      q = 1023l;
      return i64vec3((word >> 20) & 0x3FFu, (word >> 10) & 0x3FFu, word & 0x3FFu);
    }
    vec3 v = rgbFloatAt(ix, iy);
    if (params.sd == 8u) {
      q = 255l;
      return i64vec3(floor(v * 255.0 + 0.5));
    }
    q = 65536l;
    return i64vec3(qelFixed(v.r), qelFixed(v.g), qelFixed(v.b));
  }
  precise float lx = (float(x) + 0.5) * float(params.width) / float(params.outWidth) - 0.5;
  precise float ly = (float(y) + 0.5) * float(params.height) / float(params.outHeight) - 0.5;
  precise float bx = floor(lx);
  precise float by = floor(ly);
  precise float fx = lx - bx;
  precise float fy = ly - by;
  int x0 = int(bx), y0 = int(by);
  vec3 c00 = rgbFloatAt(clampIndex(x0, params.width), clampIndex(y0, params.height));
  vec3 c10 = rgbFloatAt(clampIndex(x0 + 1, params.width), clampIndex(y0, params.height));
  vec3 c01 = rgbFloatAt(clampIndex(x0, params.width), clampIndex(y0 + 1, params.height));
  vec3 c11 = rgbFloatAt(clampIndex(x0 + 1, params.width), clampIndex(y0 + 1, params.height));
  precise vec3 top = c00 * (1.0 - fx) + c10 * fx;
  precise vec3 bottom = c01 * (1.0 - fx) + c11 * fx;
  precise vec3 v = top * (1.0 - fy) + bottom * fy;
  q = 65536l;
  return i64vec3(qelFixed(v.r), qelFixed(v.g), qelFixed(v.b));
}

int64_t lumaSum(i64vec3 k, i64vec3 rgb) { return k.x * rgb.x + k.y * rgb.y + k.z * rgb.z; }

void convertRgb(int x, int y, int chromaWidth, int chromaHeight) {
  i64vec3 k = qelMatrixWeights(params.matrix);
  int64_t q;
  i64vec3 rgb = scaledRgbAt(x, y, q);
  lumaCodes[y * int(params.outWidth) + x] = qelApply(qelRgbLumaCodeMap(params, q), lumaSum(k, rgb));
  if (x >= chromaWidth || y >= chromaHeight) return;
  int64_t cbSum = 0l, crSum = 0l, weights = 0l;
  if (params.pad == 1u) {
    vec4 t = texelFetch(texture1, ivec2(x, y), 0);
    i64vec3 c = i64vec3(qelFixed(t.r), qelFixed(t.g), qelFixed(t.b));
    int64_t ys = lumaSum(k, c);
    cbSum = 10000l * c.z - ys;
    crSum = 10000l * c.x - ys;
    weights = 1l;
    q = 65536l;
  } else {
    bool threeTaps = params.th > 1u;
    for (int dy = 0; dy < int(params.tv); ++dy) {
      for (int dx = threeTaps ? -1 : 0; dx <= (threeTaps ? 1 : 0); ++dx) {
        int64_t w = threeTaps ? (dx == 0 ? 2l : 1l) : 2l;
        int sx = clamp(x * int(params.th) + dx, 0, int(params.outWidth) - 1);
        int sy = y * int(params.tv) + dy;
        i64vec3 c = scaledRgbAt(sx, sy, q);
        int64_t ys = lumaSum(k, c);
        cbSum += w * (10000l * c.z - ys);
        crSum += w * (10000l * c.x - ys);
        weights += w;
      }
    }
  }
  uint cb = qelApply(qelRgbChromaCodeMap(params, q, weights, false), cbSum);
  uint cr = qelApply(qelRgbChromaCodeMap(params, q, weights, true), crSum);
  chromaCodes[y * chromaWidth + x] = cb | (cr << 16);
}

void convertYuv(int x, int y, int chromaWidth, int chromaHeight) {
  lumaCodes[y * int(params.outWidth) + x] = qelApply(qelLumaCodeMap(params), sourceLuma(x, y));
  if (x >= chromaWidth || y >= chromaHeight) return;
  bool threeTaps = max(params.th / params.sh, 1u) > 1u;
  int rows = int(max(params.tv / params.sv, 1u));
  int64_t cbSum = 0l, crSum = 0l, weights = 0l;
  for (int dy = 0; dy < rows; ++dy) {
    for (int dx = threeTaps ? -1 : 0; dx <= (threeTaps ? 1 : 0); ++dx) {
      int64_t w = threeTaps ? (dx == 0 ? 2l : 1l) : 2l;
      int sx = clamp(x * int(params.th) + dx * int(params.sh), 0, int(params.width) - 1);
      int sy = y * int(params.tv) + dy * int(params.sv);
      i64vec2 c = sourceChroma(sx, sy);
      cbSum += w * c.x;
      crSum += w * c.y;
      weights += w;
    }
  }
  QelCodeMap map = qelChromaCodeMap(params, weights);
  chromaCodes[y * chromaWidth + x] = qelApply(map, cbSum) | (qelApply(map, crSum) << 16);
}

void main() {
  int x = int(gl_GlobalInvocationID.x), y = int(gl_GlobalInvocationID.y);
  if (x >= int(params.outWidth) || y >= int(params.outHeight)) return;
  int chromaWidth = int(params.outWidth / max(params.th, 1u));
  int chromaHeight = int(params.outHeight / max(params.tv, 1u));
  if (params.kind == 3u || params.kind == 4u) {
    convertRgb(x, y, chromaWidth, chromaHeight);
  } else {
    convertYuv(x, y, chromaWidth, chromaHeight);
  }
}
