#version 430 core
#extension GL_ARB_gpu_shader_int64 : require
// Bilinear enlargement of one plane, pixel centres aligned; 10-bit planes
// are interpolated as codes and rounded back to codes.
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

layout(binding = 0) uniform sampler2D inputTexture;
layout(binding = 0, rgba32f) uniform writeonly image2D outputImage;

vec4 readInput(int x, int y) {
  vec4 value = qelTexelValue(texelFetch(inputTexture, ivec2(x, y), 0), inputKind);
  if (tenBit != 0u) {
    value = vec4(qelTenBitCode(value.r), qelTenBitCode(value.g), qelTenBitCode(value.b), qelTenBitCode(value.a));
  }
  return value;
}

void main() {
  int x = int(gl_GlobalInvocationID.x), y = int(gl_GlobalInvocationID.y);
  if (x >= int(outWidth) || y >= int(outHeight)) return;
  precise float lx = (float(x) + 0.5) * float(inWidth) / float(outWidth) - 0.5;
  precise float ly = (float(y) + 0.5) * float(inHeight) / float(outHeight) - 0.5;
  precise float bx = floor(lx);
  precise float by = floor(ly);
  precise float fx = lx - bx;
  precise float fy = ly - by;
  int x0 = clamp(int(bx), 0, int(inWidth) - 1), x1 = clamp(int(bx) + 1, 0, int(inWidth) - 1);
  int y0 = clamp(int(by), 0, int(inHeight) - 1), y1 = clamp(int(by) + 1, 0, int(inHeight) - 1);
  precise vec4 top = readInput(x0, y0) * (1.0 - fx) + readInput(x1, y0) * fx;
  precise vec4 bottom = readInput(x0, y1) * (1.0 - fx) + readInput(x1, y1) * fx;
  precise vec4 result = top * (1.0 - fy) + bottom * fy;
  if (tenBit != 0u) result = clamp(floor(result + 0.5), 0.0, 1023.0) * 64.0 / 65535.0;
  imageStore(outputImage, ivec2(x, y), result);
}
