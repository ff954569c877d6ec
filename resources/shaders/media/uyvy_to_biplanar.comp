#version 430 core
// uyvyToBiplanar: packed 8-bit 4:2:2 (one RGBA8 texel per pixel pair) to a
// luma and a chroma image. '2vuy' orders a pair Cb Y0 Cr Y1; 'yuvf' (flag 1)
// orders it Y0 Cb Y1 Cr.
layout(local_size_x = 16, local_size_y = 16) in;

layout(binding = 0) uniform sampler2D packedTexture;
layout(binding = 1, r8) uniform writeonly image2D lumaImage;
layout(binding = 2, rg8) uniform writeonly image2D chromaImage;
uniform uint yuyvOrder;
uniform uint lumaWidth;

void main() {
  ivec2 pair = ivec2(gl_GlobalInvocationID.xy);
  ivec2 size = textureSize(packedTexture, 0);
  if (pair.x >= size.x || pair.y >= size.y) return;
  vec4 t = texelFetch(packedTexture, pair, 0);
  vec4 ordered = yuyvOrder == 1u ? vec4(t.g, t.r, t.a, t.b) : t;  // as Cb Y0 Cr Y1
  imageStore(lumaImage, ivec2(pair.x * 2, pair.y), vec4(ordered.g, 0.0, 0.0, 1.0));
  if (uint(pair.x * 2 + 1) < lumaWidth) imageStore(lumaImage, ivec2(pair.x * 2 + 1, pair.y), vec4(ordered.a, 0.0, 0.0, 1.0));
  imageStore(chromaImage, pair, vec4(ordered.r, ordered.b, 0.0, 1.0));
}
