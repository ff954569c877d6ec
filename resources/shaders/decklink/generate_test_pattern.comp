#version 430 core
// Test patterns 0 to 8 into a new 4:4:4 picture: 0 and 1 colour bars at 100 %
// and 75 %, 2 a horizontal luma ramp, 3 white, 4 50 % grey, 5 black, 6 to 8
// red, green and blue; any other code black.
layout(binding = 0, r16) uniform writeonly image2D lumaOut;
layout(binding = 1, rg16) uniform writeonly image2D chromaOut;
#include "decklink_output.glsl"

layout(std430, binding = 0) readonly buffer TestPatternBlock {
  uint width;
  uint height;
  uint pattern;
  uint bt2020;
  uint fullRange;
  uint tenBit;
  uint hdrTransfer;
}
params;

// White, yellow, cyan, green, magenta, red, blue, black.
const vec3 kBars[8] = vec3[8](vec3(1, 1, 1), vec3(1, 1, 0), vec3(0, 1, 1), vec3(0, 1, 0), vec3(1, 0, 1), vec3(1, 0, 0),
                              vec3(0, 0, 1), vec3(0, 0, 0));

vec3 patternColour(uint pattern, int x, int width) {
  if (pattern <= 1u) {
    precise vec3 bar = kBars[min(x * 8 / width, 7)] * (pattern == 0u ? 1.0 : 0.75);
    return bar;
  }
  if (pattern == 2u) return vec3(width > 1 ? quotient(float(x), float(width - 1)) : 0.0);
  if (pattern == 3u) return vec3(1.0);
  if (pattern == 4u) return vec3(0.5);
  if (pattern == 6u) return vec3(1, 0, 0);
  if (pattern == 7u) return vec3(0, 1, 0);
  if (pattern == 8u) return vec3(0, 0, 1);
  return vec3(0.0);
}

void main() {
  ivec2 at = ivec2(gl_GlobalInvocationID.xy);
  if (at.x >= int(params.width) || at.y >= int(params.height)) return;
  bool tenBit = params.tenBit != 0u;
  vec3 rgb = patternColour(params.pattern, at.x, int(params.width));
  storeOutput(at, encodeYCbCr(rgb, outputWeights(params.bt2020 != 0u), outputLevels(params.fullRange != 0u, tenBit)),
              tenBit);
}
