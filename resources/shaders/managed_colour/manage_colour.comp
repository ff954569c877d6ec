#version 430 core
// One output pixel: light (direct, resampled or prefiltered), tone map,
// HLG inverse OOTF, target transfer, then the grade (CDL and 3D LUT).
#include "managed_colour/managed_colour.glsl"

layout(local_size_x = 16, local_size_y = 16) in;
layout(binding = 0, rgba16f) uniform writeonly image2D outputImage;
layout(binding = 3) uniform sampler3D lutTexture;
layout(binding = 4) uniform sampler2D prefilteredTexture;

vec3 lutTexel(ivec3 p) { return texelFetch(lutTexture, p, 0).rgb; }

// Trilinear in float from eight texel reads, never through a sampler, so
// adjacent 10-bit codes stay distinct.
vec3 lookUp(vec3 code) {
  vec3 d = clamp((code - domainMin.rgb) / (domainMax.rgb - domainMin.rgb), 0.0, 1.0);
  vec3 position = d * float(lutSize - 1u);
  ivec3 lo = min(ivec3(position), ivec3(int(lutSize) - 1));
  ivec3 hi = min(lo + 1, ivec3(int(lutSize) - 1));
  vec3 f = position - vec3(lo);
  vec3 c00 = mix(lutTexel(ivec3(lo.x, lo.y, lo.z)), lutTexel(ivec3(hi.x, lo.y, lo.z)), f.x);
  vec3 c10 = mix(lutTexel(ivec3(lo.x, hi.y, lo.z)), lutTexel(ivec3(hi.x, hi.y, lo.z)), f.x);
  vec3 c01 = mix(lutTexel(ivec3(lo.x, lo.y, hi.z)), lutTexel(ivec3(hi.x, lo.y, hi.z)), f.x);
  vec3 c11 = mix(lutTexel(ivec3(lo.x, hi.y, hi.z)), lutTexel(ivec3(hi.x, hi.y, hi.z)), f.x);
  return mix(mix(c00, c10, f.y), mix(c01, c11, f.y), f.z);
}

void main() {
  ivec2 gid = ivec2(gl_GlobalInvocationID.xy);
  ivec2 outSize = imageSize(outputImage);
  if (any(greaterThanEqual(gid, outSize))) return;

  vec3 light;
  ivec2 lumaSize = textureSize(lumaTexture, 0);
  if (prefiltered != 0u) {
    light = texelFetch(prefilteredTexture, gid, 0).rgb;
  } else if (outSize == lumaSize) {
    light = linearPixel(gid);
  } else {
    vec2 location = (vec2(gid) + 0.5) * vec2(lumaSize) / vec2(outSize) - 0.5;
    vec2 baseF = floor(location);
    vec2 w = location - baseF;
    ivec2 base = ivec2(baseF);
    vec3 top = mix(linearPixel(base), linearPixel(base + ivec2(1, 0)), w.x);
    vec3 bottom = mix(linearPixel(base + ivec2(0, 1)), linearPixel(base + ivec2(1, 1)), w.x);
    light = mix(top, bottom, w.y);
  }

  if (toneMap != 0u) {
    float y = max(dot(light, targetLuma.rgb), 0.0);
    float mapped = qelBT2390ToneMap(y, hdrPeak) / 100.0 * sdrWhite;
    light = clamp(light * (y > 1e-12 ? mapped / y : 0.0), 0.0, sdrWhite);
  }
  if (targetTransfer == 5u) {
    float gamma = hlgGamma();
    float yd = max(dot(light, targetLuma.rgb) / hlgPeak, 0.0);
    light = light * pow(max(yd, 1e-12), (1.0 - gamma) / gamma) / hlgPeak;
  }
  vec3 code = vec3(forwardTransfer(light.r, targetTransfer, sdrWhite), forwardTransfer(light.g, targetTransfer, sdrWhite),
                   forwardTransfer(light.b, targetTransfer, sdrWhite));
  if (grade != 0u) {
    code = pow(max(code * slope.rgb + offset.rgb, 0.0), power.rgb);
    float luma = dot(code, vec3(0.2126, 0.7152, 0.0722));
    code = luma + saturation * (code - luma);
    if (lutSize > 0u) code = lookUp(code);
  }
  imageStore(outputImage, gid, vec4(code, 1.0));
}
