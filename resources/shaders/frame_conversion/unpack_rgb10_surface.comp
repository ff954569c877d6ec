#version 430 core
#extension GL_ARB_gpu_shader_int64 : require
// 'l10r' read through a 10-bit RGB texture of its words, giving exactly what
// unpack_rgb10 gives from the bytes. The texture sees blue in its red
// channel (bits 0-9), hence the swizzle.
#include "frame_conversion.glsl"

layout(local_size_x = 16, local_size_y = 16) in;

layout(std430, binding = 0) readonly buffer Parameters {
  uint inWidth;
  uint inHeight;
  uint outWidth;
  uint outHeight;
  uint tenBit;
  uint rowBytes;
  uint inputKind;
  uint padding;
};

layout(binding = 0) uniform sampler2D surfaceTexture;
layout(binding = 0, rgba32f) uniform writeonly image2D outputImage;

void main() {
  int x = int(gl_GlobalInvocationID.x), y = int(gl_GlobalInvocationID.y);
  if (x >= int(outWidth) || y >= int(outHeight)) return;
  vec3 rgb = texelFetch(surfaceTexture, ivec2(x, y), 0).bgr;
  imageStore(outputImage, ivec2(x, y), vec4(floor(rgb * 1023.0 + 0.5) / 1023.0, 1.0));
}
