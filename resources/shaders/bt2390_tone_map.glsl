// SMPTE ST 2084 (PQ) in both directions and the BT.2390 EETF onto a 100 cd/m²
// display, in float. Included by colour kernels (no #version line here);
// src/color/bt2390_tone_map.cpp is the double-precision reference.
// Per pixel: plain arithmetic, no loops, one branch (the knee test).
#pragma once

// PQ signal of a luminance in cd/m² (10000 cd/m² is signal 1).
float qelBT2390PQ(float nits) {
  float v = pow(max(nits, 0.0) / 10000.0, 0.1593017578125);
  return pow((0.8359375 + 18.8515625 * v) / (1.0 + 18.6875 * v), 78.84375);
}

// Luminance in cd/m² of a PQ signal, clamped to [0, 1] first.
float qelBT2390PQInverse(float code) {
  float v = pow(clamp(code, 0.0, 1.0), 0.012683313515655966);
  return 10000.0 * pow(max(v - 0.8359375, 0.0) / max(18.8515625 - 18.6875 * v, 1e-8), 6.277394636015326);
}

// BT.2390 EETF with zero source and display black: a Hermite roll-off in PQ
// from [0, source peak] onto a 100-nit display whose 100 nits is SDR white.
float qelBT2390ToneMap(float luminanceNits, float sourcePeakNits) {
  float peakPQ = qelBT2390PQ(max(sourcePeakNits, 0.0));
  float maxLum = qelBT2390PQ(100.0) / peakPQ;
  float knee = 1.5 * maxLum - 0.5;

  float luminance = min(max(luminanceNits, 0.0), sourcePeakNits);
  float e = qelBT2390PQ(luminance) / peakPQ;
  if (knee < 1.0 && e > knee) {
    float t = (e - knee) / (1.0 - knee);
    float t2 = t * t;
    float t3 = t2 * t;
    e = (2.0 * t3 - 3.0 * t2 + 1.0) * knee + (t3 - 2.0 * t2 + t) * (1.0 - knee) + (3.0 * t2 - 2.0 * t3) * maxLum;
  }
  // A luminance of 0 or below gives 0 exactly (PQ(0) is not quite 0); a
  // select rather than an early return keeps the knee the only branch.
  return luminance > 0.0 ? qelBT2390PQInverse(e * peakPQ) : 0.0;
}
