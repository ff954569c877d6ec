// A tone curve for the image layer's GPU tests: half the luminance, never
// above the peak (the tests' CPU curve is the same).
#pragma once

float qelTestHalvingToneCurve(float nits, float peak) { return min(nits * 0.5, peak); }
