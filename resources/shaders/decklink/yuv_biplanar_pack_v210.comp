#version 430 core
// 'v210' rows: one invocation per 16-byte group of six pixels, the rest of
// the row (past the picture) zero.
#include "decklink_pack.glsl"

void main() {
  uint group = gl_GlobalInvocationID.x, row = gl_GlobalInvocationID.y;
  if (group >= (storageWordsPerRow + 3u) / 4u || row >= params.height) return;
  uint y[6] = uint[6](0u, 0u, 0u, 0u, 0u, 0u);
  uint cb[3] = uint[3](0u, 0u, 0u);
  uint cr[3] = uint[3](0u, 0u, 0u);
  // The group's pairs that lie in the picture; a count the compiler cannot
  // know keeps the loop (and the transform in it) from being unrolled.
  uint first = 3u * group;
  uint pairs = (params.width + 1u) / 2u;
  uint count = first < pairs ? min(3u, pairs - first) : 0u;
  for (uint i = 0u; i < count; ++i) {
    PackedPair pair = pairSamples(first + i, row);
    y[2u * i] = pair.y0;
    // The repeated pixel of an odd width completes the last pair.
    y[2u * i + 1u] = pair.y1;
    cb[i] = pair.cb;
    cr[i] = pair.cr;
  }
  storeWord(row, 4u * group, cb[0] | (y[0] << 10) | (cr[0] << 20));
  storeWord(row, 4u * group + 1u, y[1] | (cb[1] << 10) | (y[2] << 20));
  storeWord(row, 4u * group + 2u, cr[1] | (y[3] << 10) | (cb[2] << 20));
  storeWord(row, 4u * group + 3u, y[4] | (cr[2] << 10) | (y[5] << 20));
}
