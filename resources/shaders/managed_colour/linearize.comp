#version 430 core
// The source in linear light at its own size, for the reduction.
#include "managed_colour/managed_colour.glsl"

layout(local_size_x = 16, local_size_y = 16) in;
layout(binding = 0, rgba16f) uniform writeonly image2D outputImage;

void main() {
  ivec2 gid = ivec2(gl_GlobalInvocationID.xy);
  if (any(greaterThanEqual(gid, imageSize(outputImage)))) return;
  // Extreme chroma can reconstruct beyond half-float range.
  imageStore(outputImage, gid, vec4(clamp(linearPixel(gid), -65504.0, 65504.0), 1.0));
}
