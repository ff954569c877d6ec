#version 430 core
#extension GL_ARB_gpu_shader_int64 : require
// 'l10r' words (red bits 20-29, green 10-19, blue 0-9) from bytes to RGBA.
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
layout(std430, binding = 1) readonly buffer InputBytes { uint inputWords[]; };

layout(binding = 0, rgba32f) uniform writeonly image2D outputImage;

uint byteAt(uint offset) {
  if ((offset >> 2) >= uint(inputWords.length())) return 0u;
  return (inputWords[offset >> 2] >> ((offset & 3u) * 8u)) & 0xFFu;
}

void main() {
  int x = int(gl_GlobalInvocationID.x), y = int(gl_GlobalInvocationID.y);
  if (x >= int(outWidth) || y >= int(outHeight)) return;
  uint o = uint(y) * rowBytes + 4u * uint(x);
  uint word = byteAt(o) | (byteAt(o + 1u) << 8) | (byteAt(o + 2u) << 16) | (byteAt(o + 3u) << 24);
  imageStore(outputImage, ivec2(x, y),
             vec4(float((word >> 20) & 0x3FFu) / 1023.0, float((word >> 10) & 0x3FFu) / 1023.0,
                  float(word & 0x3FFu) / 1023.0, 1.0));
}
