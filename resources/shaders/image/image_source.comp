#version 430 core
// A pixel buffer's planes as R'G'B' codes: RGB planes as fetched; bi-planar
// Y'CbCr with the matrix's Kr and Kb and the format's range, chroma from the
// cell each pixel lies in. cpu_image_renderer.cpp is the reference.
layout(local_size_x = 16, local_size_y = 16) in;
layout(binding = 0) uniform sampler2D lumaTexture;
layout(binding = 1) uniform sampler2D chromaTexture;
layout(binding = 0, rgba32f) uniform writeonly image2D outputImage;
uniform ivec2 outputSize;
uniform ivec2 chromaSize;
uniform ivec2 divisors;
uniform int rgb;
uniform int depth;
uniform int fullRange;
uniform vec2 weights;  // Kr, Kb

float code(float v) { return depth == 10 ? floor(round(v * 65535.0) / 64.0) : round(v * 255.0); }

void main() {
  ivec2 at = ivec2(gl_GlobalInvocationID.xy);
  if (at.x >= outputSize.x || at.y >= outputSize.y) return;
  if (rgb != 0) {
    imageStore(outputImage, at, texelFetch(lumaTexture, at, 0));
    return;
  }
  float maximum = float((1 << depth) - 1);
  float centre = float(1 << (depth - 1));
  float scale = float(1 << (depth - 8));
  ivec2 cell = min(at / divisors, chromaSize - 1);
  float yCode = code(texelFetch(lumaTexture, at, 0).r);
  vec2 c = texelFetch(chromaTexture, cell, 0).rg;
  float cbCode = code(c.r);
  float crCode = code(c.g);
  float y, cb, cr;
  if (fullRange != 0) {
    y = yCode / maximum;
    cb = (cbCode - centre) / maximum;
    cr = (crCode - centre) / maximum;
  } else {
    y = (yCode - 16.0 * scale) / (219.0 * scale);
    cb = (cbCode - centre) / (224.0 * scale);
    cr = (crCode - centre) / (224.0 * scale);
  }
  float kr = weights.x, kb = weights.y;
  float r = y + 2.0 * (1.0 - kr) * cr;
  float b = y + 2.0 * (1.0 - kb) * cb;
  float g = (y - kr * r - kb * b) / (1.0 - kr - kb);
  imageStore(outputImage, at, vec4(r, g, b, 1.0));
}
