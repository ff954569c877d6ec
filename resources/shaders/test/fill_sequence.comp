#version 430 core
// Test kernel: values[i] = sequenceValue(i). Exercises loading from the
// resources folder, includes next to the file and defines from the caller.
#include "sequence_value.glsl"

layout(local_size_x = 32) in;
layout(std430, binding = 0) writeonly buffer Values { uint values[]; };
uniform uint count;

void main() {
  uint i = gl_GlobalInvocationID.x;
  if (i >= count) return;
  values[i] = sequenceValue(i);
}
