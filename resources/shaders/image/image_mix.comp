#version 430 core
// background + (input − background) × amount; the background is read with
// its edges repeated where it is smaller.
layout(local_size_x = 16, local_size_y = 16) in;
layout(binding = 0) uniform sampler2D inputTexture;
layout(binding = 3) uniform sampler2D backgroundTexture;
layout(binding = 0, rgba32f) uniform writeonly image2D outputImage;
uniform float amount;
uniform ivec2 outputSize;
uniform ivec2 backgroundSize;

void main() {
  ivec2 at = ivec2(gl_GlobalInvocationID.xy);
  if (at.x >= outputSize.x || at.y >= outputSize.y) return;
  vec4 v = texelFetch(inputTexture, at, 0);
  vec4 b = texelFetch(backgroundTexture, clamp(at, ivec2(0), backgroundSize - 1), 0);
  imageStore(outputImage, at, b + (v - b) * amount);
}
