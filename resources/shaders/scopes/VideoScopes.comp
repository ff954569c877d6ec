#version 430 core
// The scope kernels. SCOPE_SAMPLE bins the sampled pixels of a frame;
// SCOPE_RESOLVE draws one scope image from the bins. Each program is
// compiled from this file with one of the two names defined.
//
// For now both kernels are empty: they leave the bins, statistics and
// images as they are, so a measurement reads back zeros.
layout(local_size_x = 16, local_size_y = 16, local_size_z = 1) in;

#ifdef SCOPE_SAMPLE
void main() {}
#endif

#ifdef SCOPE_RESOLVE
void main() {}
#endif
