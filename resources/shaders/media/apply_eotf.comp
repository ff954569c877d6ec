#version 430 core
// applyEOTF: an RGBA16F image of non-linear source colour, in place, to
// presentation colour by the transfer code of the parameters.
#include "media/video_render.glsl"

layout(local_size_x = 16, local_size_y = 16) in;

layout(binding = 0, rgba16f) uniform image2D colourImage;

void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  if (any(greaterThanEqual(p, imageSize(colourImage)))) return;
  vec4 c = imageLoad(colourImage, p);
  imageStore(colourImage, p, vec4(qelPresent(c.rgb), c.a));
}
