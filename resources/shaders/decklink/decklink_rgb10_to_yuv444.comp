#version 430 core
// 'r210' (one big-endian word a pixel: R bits 20-29, G 10-19, B 0-9, video
// levels) to 10-bit Y'CbCr 4:4:4, BT.2020 when useHDR else BT.709, full or
// video range. The source arrives as its raw bytes in four 8-bit channels.
layout(binding = 0) uniform sampler2D sourceTexture;
layout(binding = 1, r16) uniform writeonly image2D lumaOut;
layout(binding = 2, rg16) uniform writeonly image2D chromaOut;
#include "decklink_output.glsl"

layout(std430, binding = 0) readonly buffer UseHDR { uint useHDR; };
layout(std430, binding = 1) readonly buffer FullRange { uint fullRange; };

float level(uint code) { return float((double(code) - 64.0lf) / 876.0lf); }

void main() {
  ivec2 at = ivec2(gl_GlobalInvocationID.xy);
  if (any(greaterThanEqual(at, imageSize(lumaOut)))) return;
  uvec4 bytes = uvec4(floor(texelFetch(sourceTexture, at, 0) * 255.0 + 0.5));
  uint word = (bytes.r << 24) | (bytes.g << 16) | (bytes.b << 8) | bytes.a;
  vec3 rgb = vec3(level((word >> 20) & 1023u), level((word >> 10) & 1023u), level(word & 1023u));
  storeOutput(at, encodeYCbCr(rgb, outputWeights(useHDR != 0u), outputLevels(fullRange != 0u, true)), true);
}
