#version 430 core
// previewQuadVertex: a centred quad of the fitted size as a triangle strip
// of four vertices from gl_VertexID. uv (0, 0) is the picture's first row,
// which lands on the target's first row.
uniform vec2 quadScale;
out vec2 uv;

void main() {
  vec2 corner = vec2(float(gl_VertexID & 1), float((gl_VertexID >> 1) & 1));
  uv = corner;
  gl_Position = vec4((corner * 2.0 - 1.0) * quadScale, 0.0, 1.0);
}
