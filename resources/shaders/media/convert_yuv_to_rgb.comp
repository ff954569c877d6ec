#version 430 core
// convertYUVToRGB: luma and chroma to presentation colour in an RGBA16F
// image (the same conversion the fused fragment function does).
#include "media/video_render.glsl"

layout(local_size_x = 16, local_size_y = 16) in;

layout(binding = 0) uniform sampler2D lumaTexture;
layout(binding = 1) uniform sampler2D chromaTexture;
layout(binding = 2, rgba16f) uniform writeonly image2D rgbImage;

void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  if (p.x >= int(width) || p.y >= int(height)) return;
  vec3 codes = qelSampleYCbCr(lumaTexture, chromaTexture, vec2(p) + 0.5);
  imageStore(rgbImage, p, vec4(qelPresent(qelYCbCrToRGB(codes.x, codes.y, codes.z)), 1.0));
}
