#version 430 core
// The quad's fragment functions. GL links one entry point per program, so
// the program's QEL_FRAGMENT_FUNCTION define names the function it runs.
#include "media/video_render.glsl"

in vec2 uv;
out vec4 colour;

layout(binding = 0) uniform sampler2D sourceTexture;  // RGB, or luma
layout(binding = 1) uniform sampler2D chromaTexture;
uniform uint premultipliedAlpha;

// Where this fragment reads the source, in source texels. With
// QEL_AREA_DOWNSCALE a shrinking picture averages its footprint instead
// of taking one bilinear tap.
vec2 sourcePosition() { return uv * vec2(textureSize(sourceTexture, 0)); }

vec4 sampleRGB() {
#if defined(QEL_AREA_DOWNSCALE) && QEL_AREA_DOWNSCALE == 1
  vec2 p = sourcePosition();
  vec2 footprint = max(abs(dFdx(p)) + abs(dFdy(p)), vec2(1.0));
  if (footprint.x > 1.0 || footprint.y > 1.0) {
    vec4 sum = vec4(0.0);
    for (int j = 0; j < 2; ++j)
      for (int i = 0; i < 2; ++i) sum += qelBilinear(sourceTexture, p + (vec2(i, j) - 0.5) * footprint * 0.5);
    return sum * 0.25;
  }
#endif
  return qelBilinear(sourceTexture, sourcePosition());
}

vec4 previewQuadFragment() { return clamp(sampleRGB(), 0.0, 1.0); }

vec4 previewQuadFragmentHDR() { return sampleRGB(); }

vec4 previewQuadFragmentColorManaged() {
  vec4 c = sampleRGB();
  vec3 rgb = c.rgb;
  if (premultipliedAlpha == 1u) rgb = c.a > 0.0 ? rgb / c.a : vec3(0.0);
  return vec4(qelPresent(rgb), 1.0);
}

vec4 fusedYUV() {
  vec3 codes = qelSampleYCbCr(sourceTexture, chromaTexture, sourcePosition());
  return vec4(qelPresent(qelYCbCrToRGB(codes.x, codes.y, codes.z)), 1.0);
}

vec4 previewQuadFragmentYUV() { return clamp(fusedYUV(), 0.0, 1.0); }

vec4 previewQuadFragmentYUVHDR() { return fusedYUV(); }

void main() { colour = QEL_FRAGMENT_FUNCTION(); }
