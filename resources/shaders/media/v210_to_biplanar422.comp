#version 430 core
// v210ToBiplanar422: packed 10-bit 4:2:2 (six pixels in four little-endian
// words, three 10-bit samples per word) to a luma and a chroma image, the
// samples in the high bits of 16-bit words. GL cannot read the buffer's
// memory in place, so the rows arrive copied into a storage buffer.
layout(local_size_x = 16, local_size_y = 16) in;

layout(std430, binding = 0) readonly buffer V210Words { uint words[]; };
layout(binding = 0, r16) uniform writeonly image2D lumaImage;
layout(binding = 1, rg16) uniform writeonly image2D chromaImage;
uniform uvec2 v210Size;  // luma width and height
uniform uint v210BytesPerRow;

float v210Unorm(uint code) { return float(code << 6) / 65535.0; }

void main() {
  uint group = gl_GlobalInvocationID.x;
  uint y = gl_GlobalInvocationID.y;
  uint width = v210Size.x;
  if (group * 6u >= width || y >= v210Size.y) return;
  uint base = (y * v210BytesPerRow) / 4u + group * 4u;
  uint s[12];
  for (uint w = 0u; w < 4u; ++w) {
    uint word = words[base + w];
    s[w * 3u] = word & 1023u;
    s[w * 3u + 1u] = (word >> 10) & 1023u;
    s[w * 3u + 2u] = (word >> 20) & 1023u;
  }
  // Order: Cb0 Y0 Cr0 Y1 Cb1 Y2 Cr1 Y3 Cb2 Y4 Cr2 Y5.
  uint lumaIndex[6] = uint[6](1u, 3u, 5u, 7u, 9u, 11u);
  for (uint i = 0u; i < 6u; ++i) {
    uint x = group * 6u + i;
    if (x < width) imageStore(lumaImage, ivec2(x, y), vec4(v210Unorm(s[lumaIndex[i]]), 0.0, 0.0, 1.0));
  }
  uint chromaWidth = (width + 1u) / 2u;
  for (uint i = 0u; i < 3u; ++i) {
    uint x = group * 3u + i;
    if (x < chromaWidth) {
      imageStore(chromaImage, ivec2(x, y), vec4(v210Unorm(s[i * 4u]), v210Unorm(s[i * 4u + 2u]), 0.0, 1.0));
    }
  }
}
