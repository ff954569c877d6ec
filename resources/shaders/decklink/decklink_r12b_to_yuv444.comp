#version 430 core
// 12-bit RGB rows (36 bits a pixel, R G B, most significant bit first) to
// 10-bit Y'CbCr 4:4:4, one invocation per pixel pair (nine bytes).
layout(binding = 0, r16) uniform writeonly image2D lumaOut;
layout(binding = 1, rg16) uniform writeonly image2D chromaOut;
#include "decklink_output.glsl"

// The rows as they came, zero-padded to whole words.
layout(std430, binding = 0) readonly buffer R12BRows { uint rowWords[]; };
layout(std430, binding = 1) readonly buffer R12BBlock {
  uint width;
  uint height;
  uint rowBytes;
  uint reserved;
}
params;
layout(std430, binding = 2) readonly buffer UseHDR { uint useHDR; };
layout(std430, binding = 3) readonly buffer FullRange { uint fullRange; };

uint byteAt(uint index) { return (rowWords[index >> 2] >> (8u * (index & 3u))) & 0xFFu; }

// Twelve bits starting at a 4-bit boundary of the row that starts at `row`.
uint twelveBits(uint row, uint bit) {
  uint at = row + bit / 8u;
  if (bit % 8u == 0u) return (byteAt(at) << 4) | (byteAt(at + 1u) >> 4);
  return ((byteAt(at) & 0x0Fu) << 8) | byteAt(at + 1u);
}

void main() {
  uint pair = gl_GlobalInvocationID.x, y = gl_GlobalInvocationID.y;
  if (pair >= (params.width + 1u) / 2u || y >= params.height) return;
  uint row = params.rowBytes * y;
  for (uint i = 0u; i < 2u; ++i) {
    uint x = 2u * pair + i;
    if (x >= params.width) break;
    uint bit = 36u * x;
    vec3 rgb = vec3(quotient(float(twelveBits(row, bit)), 4095.0), quotient(float(twelveBits(row, bit + 12u)), 4095.0),
                    quotient(float(twelveBits(row, bit + 24u)), 4095.0));
    storeOutput(ivec2(x, y), encodeYCbCr(rgb, outputWeights(useHDR != 0u), outputLevels(fullRange != 0u, true)), true);
  }
}
