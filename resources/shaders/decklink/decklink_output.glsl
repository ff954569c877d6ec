// The shared parts of the kernels that write a new 4:4:4 bi-planar picture
// (test patterns, RGB to Y'CbCr): the output images and the R'G'B' to
// Y'CbCr encoding. The images are always 16-bit: a 10-bit code is stored in
// the high bits (code << 6), an 8-bit one as it is; the host narrows 8-bit
// planes when it copies them out. src/capture/decklink/cpu_converter_backend.cpp
// is the CPU reference; the arithmetic follows it step by step (`precise`
// keeps the compiler from fusing it differently) so that patterns come out
// the same to the bit.
#pragma once

layout(local_size_x = 16, local_size_y = 16) in;

struct OutputLevels {
  float black;
  float lumaRange;
  float chromaRange;
  float centre;
  float maximum;
};

OutputLevels outputLevels(bool fullRange, bool tenBit) {
  if (tenBit) return fullRange ? OutputLevels(0.0, 1023.0, 1023.0, 512.0, 1023.0) : OutputLevels(64.0, 876.0, 896.0, 512.0, 1023.0);
  return fullRange ? OutputLevels(0.0, 255.0, 255.0, 128.0, 255.0) : OutputLevels(16.0, 219.0, 224.0, 128.0, 255.0);
}

vec2 outputWeights(bool bt2020) { return bt2020 ? vec2(0.2627, 0.0593) : vec2(0.2126, 0.0722); }

float outputCode(float v, float maximum) { return clamp(floor(v + 0.5), 0.0, maximum); }

// A correctly rounded float quotient on any driver: the double quotient
// rounded to float equals the float one (53 bits hold twice 24, plus two).
float quotient(float a, float b) { return float(double(a) / double(b)); }

uvec3 encodeYCbCr(vec3 rgb, vec2 weights, OutputLevels levels) {
  precise float kr = weights.x, kb = weights.y;
  precise float y = kr * rgb.r + (1.0 - kr - kb) * rgb.g + kb * rgb.b;
  precise float cb = quotient(rgb.b - y, 2.0 * (1.0 - kb));
  precise float cr = quotient(rgb.r - y, 2.0 * (1.0 - kr));
  precise float yc = levels.black + levels.lumaRange * y;
  precise float cbc = levels.centre + levels.chromaRange * cb;
  precise float crc = levels.centre + levels.chromaRange * cr;
  return uvec3(outputCode(yc, levels.maximum), outputCode(cbc, levels.maximum), outputCode(crc, levels.maximum));
}

float stored(uint code, bool tenBit) { return float(tenBit ? code << 6 : code) / 65535.0; }

// The kernel declares the two images, lumaOut (r16) and chromaOut (rg16),
// at the bindings its contract names, before including this file.
void storeOutput(ivec2 at, uvec3 codes, bool tenBit) {
  imageStore(lumaOut, at, vec4(stored(codes.x, tenBit), 0.0, 0.0, 1.0));
  imageStore(chromaOut, at, vec4(stored(codes.y, tenBit), stored(codes.z, tenBit), 0.0, 1.0));
}
