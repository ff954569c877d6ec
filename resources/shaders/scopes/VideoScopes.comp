#version 430 core
// The scope kernels. SCOPE_SAMPLE bins the sampled pixels of a frame;
// SCOPE_RESOLVE draws one scope image from the bins. Each program is
// compiled from this file with one of the two names defined, the sample
// kernel twice: with SCOPE_STORAGE_16 for 16-bit planes holding 10-bit codes
// in their high bits, without it for 8-bit planes.
//
// The CPU reference (src/media/scopes/video_scope_reference.cpp) follows
// these kernels operation for operation; a change here is a change there.
// Every index is clamped into its own region (or the sample dropped), so no
// picture content can write outside one.
layout(local_size_x = 16, local_size_y = 16, local_size_z = 1) in;

layout(std430, binding = 0) buffer Bins {
  uint bins[];
};

// A bin index from a floored value: NaN and negatives give 0, values above
// the last bin the last bin.
uint toBin(float floored, uint lastBin) {
  return floored > 0.0 ? min(uint(min(floored, float(lastBin))), lastBin) : 0u;
}

#ifdef SCOPE_SAMPLE

layout(std430, binding = 1) buffer Stats {
  uint stats[];
};

layout(std140, binding = 2) uniform ScopeSampleParams {
  vec4 xyzRowX;
  vec4 xyzRowY;
  vec4 xyzRowZ;
  uvec2 chromaSize;
  uvec2 lumaSize;
  uvec2 lumaPerChroma;
  uvec2 sampleStep;
  uvec2 sampled;
  uint codeDepth;
  uint fullRange;
  uint kindMask;
  uint transferCode;
  uint waveColumns;
  uint samplesPerColumn;
  uint paradeColumns;
  uint columnsPerParade;
  uint waveformFirst;
  uint paradeFirst;
  uint vectorscopeFirst;
  uint cieFirst;
  vec2 lumaWeights;
  float gammaExponent;
  uint diamondFirst;
};

layout(binding = 0) uniform sampler2D lumaTexture;
layout(binding = 1) uniform sampler2D chromaTexture;

const uint kWaveform = 1u;
const uint kParade = 2u;
const uint kVectorscope = 4u;
const uint kCIE = 8u;
const uint kHistogram = 16u;
const uint kDiamond = 32u;

const uint kLightFirst = 1024u;
const uint kRedFirst = 2048u;
const uint kChromaOutside = 2816u;
const uint kGamutTested = 2817u;
const uint kOutside709 = 2818u;
const uint kOutsideP3 = 2819u;

// XYZ to linear BT.709 and to linear Display P3, both D65 (row by row).
const vec3 k709RowR = vec3(3.2409699, -1.5373832, -0.4986108);
const vec3 k709RowG = vec3(-0.9692436, 1.8759675, 0.0415551);
const vec3 k709RowB = vec3(0.0556301, -0.2039770, 1.0569715);
const vec3 kP3RowR = vec3(2.4934969, -0.9313836, -0.4027108);
const vec3 kP3RowG = vec3(-0.8294890, 1.7626641, 0.0236247);
const vec3 kP3RowB = vec3(0.0358458, -0.0761724, 0.9568845);

uint codeOf(float value) {
#ifdef SCOPE_STORAGE_16
  return uint(floor(value * 65535.0 + 0.5)) >> 6;
#else
  return uint(floor(value * 255.0 + 0.5));
#endif
}

// Linear light 0...1 (PQ as a fraction of 10000 nits, HLG scene light).
float linearLight(float v) {
  if (transferCode == 0u) {
    float e = clamp(v, 0.0, 1.0);
    float p = pow(e, 1.0 / 78.84375);
    float num = max(p - 0.8359375, 0.0);
    float den = 18.8515625 - 18.6875 * p;
    return pow(num / den, 1.0 / 0.1593017578125);
  }
  if (transferCode == 1u) {
    float e = clamp(v, 0.0, 1.0);
    if (e <= 0.5) return e * e / 3.0;
    return (exp((e - 0.55991073) / 0.17883277) + 0.28466892) / 12.0;
  }
  return pow(max(v, 0.0), gammaExponent);
}

float rowTimes(vec3 row, float a, float b, float c) {
  return row.x * a + row.y * b + row.z * c;
}

bool outsideGamut(vec3 rowR, vec3 rowG, vec3 rowB, float X, float Y, float Z) {
  float r = rowTimes(rowR, X, Y, Z);
  float g = rowTimes(rowG, X, Y, Z);
  float b = rowTimes(rowB, X, Y, Z);
  return r < -0.001 || g < -0.001 || b < -0.001 || r > 1.001 || g > 1.001 || b > 1.001;
}

void main() {
  uvec2 s = gl_GlobalInvocationID.xy;
  if (s.x >= sampled.x || s.y >= sampled.y) return;
  uint codes = codeDepth >= 10u ? 1024u : 256u;
  uint lastCode = codes - 1u;
  uvec2 chromaAt = min(s * sampleStep, chromaSize - 1u);
  uvec2 lumaAt = min(chromaAt * lumaPerChroma, lumaSize - 1u);
  uint lumaCode = min(codeOf(texelFetch(lumaTexture, ivec2(lumaAt), 0).r), lastCode);
  vec2 chromaValue = texelFetch(chromaTexture, ivec2(chromaAt), 0).rg;
  uint cbCode = min(codeOf(chromaValue.r), lastCode);
  uint crCode = min(codeOf(chromaValue.g), lastCode);

  // The readout needs the luma histogram whatever is shown.
  atomicAdd(stats[lumaCode], 1u);
  uint waveColumn = min(s.x / samplesPerColumn, waveColumns - 1u);
  if ((kindMask & kWaveform) != 0u) atomicAdd(bins[waveformFirst + waveColumn * codes + lumaCode], 1u);

  float codeScale = float(codes / 256u);
  bool full = fullRange != 0u;
  float y, cb, cr;
  if (full) {
    float top = float(lastCode);
    float mid = float(codes / 2u);
    y = float(lumaCode) / top;
    cb = (float(cbCode) - mid) / top;
    cr = (float(crCode) - mid) / top;
  } else {
    y = (float(lumaCode) - 16.0 * codeScale) / (219.0 * codeScale);
    cb = (float(cbCode) - 128.0 * codeScale) / (224.0 * codeScale);
    cr = (float(crCode) - 128.0 * codeScale) / (224.0 * codeScale);
    uint low = 16u * (codes / 256u);
    uint high = 240u * (codes / 256u);
    uint outside = (cbCode < low || cbCode > high ? 1u : 0u) + (crCode < low || crCode > high ? 1u : 0u);
    if (outside != 0u) atomicAdd(stats[kChromaOutside], outside);
  }
  // Differences from luma first, so neutral samples come out exactly
  // neutral (R' = G' = B' = Y').
  float kr = lumaWeights.x;
  float kb = lumaWeights.y;
  float redOffset = 2.0 * (1.0 - kr) * cr;
  float blueOffset = 2.0 * (1.0 - kb) * cb;
  float r = y + redOffset;
  float b = y + blueOffset;
  float g = y - (kr * redOffset + kb * blueOffset) / (1.0 - kr - kb);

  if ((kindMask & kParade) != 0u) {
    uint column = min(waveColumn / columnsPerParade, paradeColumns - 1u);
    float span = full ? float(lastCode) : 219.0 * codeScale;
    float base = full ? 0.0 : 16.0 * codeScale;
    uint red = toBin(floor(r * span + base + 0.5), lastCode);
    uint green = toBin(floor(g * span + base + 0.5), lastCode);
    uint blue = toBin(floor(b * span + base + 0.5), lastCode);
    atomicAdd(bins[paradeFirst + column * codes + red], 1u);
    atomicAdd(bins[paradeFirst + (paradeColumns + column) * codes + green], 1u);
    atomicAdd(bins[paradeFirst + (2u * paradeColumns + column) * codes + blue], 1u);
  }
  if ((kindMask & kHistogram) != 0u) {
    atomicAdd(stats[kRedFirst + toBin(floor(clamp(r, 0.0, 1.0) * 255.0 + 0.5), 255u)], 1u);
    atomicAdd(stats[kRedFirst + 256u + toBin(floor(clamp(g, 0.0, 1.0) * 255.0 + 0.5), 255u)], 1u);
    atomicAdd(stats[kRedFirst + 512u + toBin(floor(clamp(b, 0.0, 1.0) * 255.0 + 0.5), 255u)], 1u);
  }
  if ((kindMask & kVectorscope) != 0u) {
    uint x = toBin(floor((cb + 0.5) * 256.0), 255u);
    uint v = toBin(floor((0.5 - cr) * 256.0), 255u);
    atomicAdd(bins[vectorscopeFirst + v * 256u + x], 1u);
  }
  if ((kindMask & kDiamond) != 0u) {
    // Blue against green above the middle, red against green below.
    uint upperX = toBin(floor(((b - g) / 2.5 + 0.5) * 256.0), 255u);
    uint upperY = toBin(floor((0.5 - (b + g) / 5.0) * 512.0), 511u);
    uint lowerX = toBin(floor(((r - g) / 2.5 + 0.5) * 256.0), 255u);
    uint lowerY = toBin(floor((0.5 + (r + g) / 5.0) * 512.0), 511u);
    atomicAdd(bins[diamondFirst + upperY * 256u + upperX], 1u);
    atomicAdd(bins[diamondFirst + lowerY * 256u + lowerX], 1u);
  }
  if (transferCode == 0u) {
    float peak = clamp(max(r, max(g, b)), 0.0, 1.0);
    atomicAdd(stats[kLightFirst + toBin(floor(peak * 1023.0 + 0.5), 1023u)], 1u);
  }
  if ((kindMask & kCIE) != 0u) {
    float lr = linearLight(r);
    float lg = linearLight(g);
    float lb = linearLight(b);
    float X = rowTimes(xyzRowX.xyz, lr, lg, lb);
    float Y = rowTimes(xyzRowY.xyz, lr, lg, lb);
    float Z = rowTimes(xyzRowZ.xyz, lr, lg, lb);
    float sum = X + Y + Z;
    // Black has no chromaticity.
    if (sum > 1e-6) {
      atomicAdd(stats[kGamutTested], 1u);
      if (outsideGamut(k709RowR, k709RowG, k709RowB, X, Y, Z)) atomicAdd(stats[kOutside709], 1u);
      if (outsideGamut(kP3RowR, kP3RowG, kP3RowB, X, Y, Z)) atomicAdd(stats[kOutsideP3], 1u);
      float cx = floor(X / sum / 0.8 * 256.0);
      float cy = floor((1.0 - Y / sum / 0.9) * 256.0);
      if (cx >= 0.0 && cx < 256.0 && cy >= 0.0 && cy < 256.0) {
        atomicAdd(bins[cieFirst + uint(cy) * 256u + uint(cx)], 1u);
      }
    }
  }
}
#endif

#ifdef SCOPE_RESOLVE

layout(std430, binding = 1) writeonly buffer Image {
  uint pixels[];
};

layout(std140, binding = 2) uniform ScopeResolveParams {
  vec4 colour0;
  vec4 colour1;
  vec4 colour2;
  uint mode;
  uint width;
  uint height;
  uint first;
  uint columns;
  uint codeBins;
  float scale;
  float gain;
};

void main() {
  uvec2 p = gl_GlobalInvocationID.xy;
  if (p.x >= width || p.y >= height) return;
  vec4 colour = colour0;
  uint count = 0u;
  if (mode == 0u) {
    // Code against column: a row sums its codes, code 0 at the bottom.
    uint channel = min(p.x / max(columns, 1u), 2u);
    colour = channel == 0u ? colour0 : (channel == 1u ? colour1 : colour2);
    uint perRow = codeBins / 256u;
    uint row = height - 1u - p.y;
    uint at = first + p.x * codeBins + row * perRow;
    for (uint i = 0u; i < perRow; ++i) count += bins[at + i];
  } else {
    count = bins[first + p.y * width + p.x];
  }
  float intensity = 1.0 - exp(-gain * float(count) / scale);
  vec4 premultiplied = vec4(colour.rgb * intensity, intensity);
  uvec4 bytes = uvec4(floor(clamp(premultiplied, 0.0, 1.0) * 255.0 + 0.5));
  pixels[p.y * width + p.x] = bytes.r | (bytes.g << 8) | (bytes.b << 16) | (bytes.a << 24);
}
#endif
