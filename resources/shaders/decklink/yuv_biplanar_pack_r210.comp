#version 430 core
// 'r210' rows: one invocation per pixel, one big-endian word of R'G'B' at
// video levels (R in bits 20-29, G 10-19, B 0-9), from the source matrix and
// range or through the transform; the rest of the row zero.
#include "decklink_pack.glsl"

uint r210Code(float v) { return uint(roundCode(64.0 + 876.0 * v, 1023.0)); }

uint bigEndian(uint word) {
  return (word >> 24) | ((word >> 8) & 0xFF00u) | ((word << 8) & 0xFF0000u) | (word << 24);
}

void main() {
  uint x = gl_GlobalInvocationID.x, row = gl_GlobalInvocationID.y;
  if (x >= storageWordsPerRow || row >= params.height) return;
  uint word = 0u;
  if (x < params.width) {
    int px = int(x), py = int(row);
    vec2 c = chromaSample(px, py);
    float y = lumaSample(px, py);
    vec3 rgb = transforms() ? encodedRGB(y, c.x, c.y) : decodeSource(y, c.x, c.y);
    word = bigEndian((r210Code(rgb.r) << 20) | (r210Code(rgb.g) << 10) | r210Code(rgb.b));
  }
  storeWord(row, x, word);
}
