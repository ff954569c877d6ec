#version 430 core
#extension GL_ARB_gpu_shader_int64 : require
// One pass of the separable tent filter: a non-negative tent stretched to
// the reduction ratio (no ringing), the unit tent (bilinear) otherwise.
#include "frame_conversion.glsl"

layout(local_size_x = 16, local_size_y = 16) in;

layout(std430, binding = 0) readonly buffer Parameters {
  ResampleAxis axis;
  uint vertical;
  uint inputKind;
  uint outWidth;
  uint outHeight;
};

layout(binding = 0) uniform sampler2D inputTexture;
layout(binding = 0, rgba32f) uniform writeonly image2D outputImage;

vec4 readInput(int x, int y) { return qelTexelValue(texelFetch(inputTexture, ivec2(x, y), 0), inputKind); }

void main() {
  int x = int(gl_GlobalInvocationID.x), y = int(gl_GlobalInvocationID.y);
  if (x >= int(outWidth) || y >= int(outHeight)) return;
  int position = vertical != 0u ? y : x;
  precise float centre = float(position) * axis.scale + axis.offset;
  float support = max(axis.scale, 1.0);
  precise vec4 sum = vec4(0.0);
  precise float total = 0.0;
  for (int t = int(floor(centre - support)) + 1; float(t) < centre + support; ++t) {
    precise float weight = max(1.0 - abs(float(t) - centre) / support, 0.0);
    int index = clamp(t, 0, axis.limit);
    vec4 value = vertical != 0u ? readInput(x, index) : readInput(index, y);
    if ((axis.mode & 1u) != 0u) {
      value = vec4(qelTenBitCode(value.r), qelTenBitCode(value.g), qelTenBitCode(value.b), qelTenBitCode(value.a));
    }
    sum = sum + weight * value;
    total = total + weight;
  }
  precise vec4 result = sum / total;
  bool video = (axis.mode & 8u) != 0u;
  if ((axis.mode & 2u) != 0u) {
    result = floor(clamp(result, video ? 4.0 : 0.0, video ? 1019.0 : 1023.0) + 0.5) * 64.0 / 65535.0;
  }
  if ((axis.mode & 4u) != 0u) {
    result = clamp(result, video ? 1.0 / 255.0 : 0.0, video ? 254.0 / 255.0 : 1.0);
  }
  imageStore(outputImage, ivec2(x, y), result);
}
