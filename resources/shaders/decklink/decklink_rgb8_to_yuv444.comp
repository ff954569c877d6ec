#version 430 core
// 8-bit RGB, four bytes a pixel read as B, G, R, A whatever the buffer's
// format says (the texture holds the bytes in order), to 8-bit Y'CbCr 4:4:4,
// BT.2020 when useHDR else BT.709, full or video range.
layout(binding = 0) uniform sampler2D sourceTexture;
layout(binding = 1, r16) uniform writeonly image2D lumaOut;
layout(binding = 2, rg16) uniform writeonly image2D chromaOut;
#include "decklink_output.glsl"

layout(std430, binding = 0) readonly buffer UseHDR { uint useHDR; };
layout(std430, binding = 1) readonly buffer FullRange { uint fullRange; };

void main() {
  ivec2 at = ivec2(gl_GlobalInvocationID.xy);
  if (any(greaterThanEqual(at, imageSize(lumaOut)))) return;
  vec3 bytes = floor(texelFetch(sourceTexture, at, 0).bgr * 255.0 + 0.5);
  vec3 rgb = vec3(quotient(bytes.r, 255.0), quotient(bytes.g, 255.0), quotient(bytes.b, 255.0));
  storeOutput(at, encodeYCbCr(rgb, outputWeights(useHDR != 0u), outputLevels(fullRange != 0u, false)), false);
}
