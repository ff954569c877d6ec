// The per-pixel operations of the image layer in one kernel, chosen by
// `operation`: 0 colour matrix, 1 clamp, 2 gamma, 3 colour cube, 4 colour
// match, 5 tone map (a match to linear light, then the luminance curve).
// The including text defines QEL_TONE_CURVE (float(float nits, float peak))
// before this file. Parameters mirror GpuImagePointwiseParams.
#include "image_curves.glsl"

layout(local_size_x = 16, local_size_y = 16) in;

layout(std140, binding = 0) uniform PointwiseParameters {
  vec4 rowR;
  vec4 rowG;
  vec4 rowB;
  vec4 rowA;
  vec4 bias;
  vec4 minimum;
  vec4 maximum;
  vec4 match0;  // rows of the 3 × 3 linear-light matrix
  vec4 match1;
  vec4 match2;
  vec4 decodeLuma;
  vec4 encodeLuma;
  vec4 toneLuma;
  uint operation;
  uint decodeKind;
  uint encodeKind;
  uint cubeSize;
  uint decodeCubeSize;
  uint encodeCubeSize;
  uint identity;
  uint width;
  uint height;
  float power;
  float decodeExponent;
  float encodeExponent;
  float toneInputScale;
  float tonePeak;
  float referenceWhite;
  float hlgPeak;
} p;

layout(binding = 0) uniform sampler2D inputTexture;
layout(binding = 1) uniform sampler3D cubeTexture;
layout(binding = 2) uniform sampler3D encodeCubeTexture;
layout(binding = 0, rgba32f) uniform writeonly image2D outputImage;

const float kHLGGamma = 1.2;

vec3 decodeSide(vec3 rgb) {
  if (p.decodeKind == 7u) return qelImageCube(cubeTexture, int(p.decodeCubeSize), rgb);
  vec3 light = vec3(qelImageDecode(p.decodeKind, p.decodeExponent, rgb.r),
                    qelImageDecode(p.decodeKind, p.decodeExponent, rgb.g),
                    qelImageDecode(p.decodeKind, p.decodeExponent, rgb.b));
  if (p.decodeKind == 4u) {
    light /= p.referenceWhite;
  } else if (p.decodeKind == 5u) {
    float ys = max(dot(light, p.decodeLuma.xyz), 0.0);
    light *= p.hlgPeak * pow(max(ys, 1e-12), kHLGGamma - 1.0) / p.referenceWhite;
  }
  return light;
}

vec3 encodeSide(vec3 light) {
  if (p.encodeKind == 7u) return qelImageCube(encodeCubeTexture, int(p.encodeCubeSize), light);
  if (p.encodeKind == 4u) {
    light *= p.referenceWhite;
  } else if (p.encodeKind == 5u) {
    light *= p.referenceWhite / p.hlgPeak;
    float yd = max(dot(light, p.encodeLuma.xyz), 0.0);
    light *= pow(max(yd, 1e-12), (1.0 - kHLGGamma) / kHLGGamma);
  }
  return vec3(qelImageEncode(p.encodeKind, p.encodeExponent, light.r),
              qelImageEncode(p.encodeKind, p.encodeExponent, light.g),
              qelImageEncode(p.encodeKind, p.encodeExponent, light.b));
}

vec3 matchColour(vec3 rgb) {
  vec3 light = decodeSide(rgb);
  if (p.identity == 0u) light = vec3(dot(p.match0.xyz, light), dot(p.match1.xyz, light), dot(p.match2.xyz, light));
  return encodeSide(light);
}

void main() {
  ivec2 at = ivec2(gl_GlobalInvocationID.xy);
  if (at.x >= int(p.width) || at.y >= int(p.height)) return;
  vec4 v = texelFetch(inputTexture, at, 0);
  vec4 result = v;
  if (p.operation == 0u) {
    result = vec4(dot(p.rowR, v), dot(p.rowG, v), dot(p.rowB, v), dot(p.rowA, v)) + p.bias;
  } else if (p.operation == 1u) {
    result = min(max(v, p.minimum), p.maximum);
  } else if (p.operation == 2u) {
    result = vec4(pow(max(v.rgb, vec3(0.0)), vec3(p.power)), v.a);
  } else if (p.operation == 3u) {
    result = vec4(qelImageCube(cubeTexture, int(p.cubeSize), v.rgb), v.a);
  } else if (p.operation == 4u) {
    result = vec4(matchColour(v.rgb), v.a);
  } else if (p.operation == 5u) {
    vec3 light = p.decodeKind == 0u && p.identity != 0u ? v.rgb : matchColour(v.rgb);
    float y = max(dot(light, p.toneLuma.xyz), 0.0);
    float mapped = QEL_TONE_CURVE(y * p.toneInputScale, p.tonePeak) / 100.0;
    float gain = y > 1e-12 ? mapped / y : 0.0;
    result = vec4(clamp(light * gain, 0.0, 1.0), v.a);
  }
  imageStore(outputImage, at, result);
}
