#version 430 core
// '2vuy' rows: one invocation per 32-bit word (a pixel pair: Cb Y0 Cr Y1 in
// byte order), 8-bit samples from the 10-bit ones as (v + 2) >> 2. An odd
// width's last pixel has no pair and is left out; the rest of the row is zero.
#include "decklink_pack.glsl"

uint narrowed(uint v) { return min((v + 2u) >> 2, 255u); }

void main() {
  uint k = gl_GlobalInvocationID.x, row = gl_GlobalInvocationID.y;
  if (k >= storageWordsPerRow || row >= params.height) return;
  uint word = 0u;
  if (k < params.width / 2u) {
    PackedPair pair = pairSamples(k, row);
    word = narrowed(pair.cb) | (narrowed(pair.y0) << 8) | (narrowed(pair.cr) << 16) | (narrowed(pair.y1) << 24);
  }
  storeWord(row, k, word);
}
