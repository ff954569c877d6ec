#version 430 core
// One axis of the image layer's resample: output sample i reads the source
// around origin + (i + 0.5) × step with a tent as wide as the reduction (at
// least one pixel), normalised; or the pixel the centre falls in (nearest).
// Edges repeat. cpu_image_renderer.cpp is the reference.
layout(local_size_x = 16, local_size_y = 16) in;
layout(binding = 0) uniform sampler2D inputTexture;
layout(binding = 0, rgba32f) uniform writeonly image2D outputImage;
uniform ivec2 outputSize;
uniform ivec2 inputSize;
uniform int vertical;
uniform int nearest;
uniform float origin;
uniform float stepSize;

vec4 readAlong(int k, ivec2 at) {
  ivec2 source = vertical != 0 ? ivec2(at.x, clamp(k, 0, inputSize.y - 1)) : ivec2(clamp(k, 0, inputSize.x - 1), at.y);
  return texelFetch(inputTexture, source, 0);
}

void main() {
  ivec2 at = ivec2(gl_GlobalInvocationID.xy);
  if (at.x >= outputSize.x || at.y >= outputSize.y) return;
  int i = vertical != 0 ? at.y : at.x;
  float centre = origin + (float(i) + 0.5) * stepSize;
  if (nearest != 0) {
    imageStore(outputImage, at, readAlong(int(floor(centre)), at));
    return;
  }
  float radius = max(1.0, abs(stepSize));
  int first = int(floor(centre - radius - 0.5));
  int last = int(ceil(centre + radius - 0.5));
  vec4 sum = vec4(0.0);
  float total = 0.0;
  for (int k = first; k <= last; ++k) {
    float weight = 1.0 - abs(float(k) + 0.5 - centre) / radius;
    if (weight <= 0.0) continue;
    sum += readAlong(k, at) * weight;
    total += weight;
  }
  imageStore(outputImage, at, sum / total);
}
