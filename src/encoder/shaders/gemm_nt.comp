#version 450
// Y = X * W^T for one chunk of rows. Workgroup (gx, gy) computes the 16 x 16
// tile of output rows gx*16.. and output columns gy*16..; each invocation one
// output, a dot product over groups of 4 floats. No workgroup memory and no
// barriers: CPU Vulkan devices pay dearly for those, and the tile's rows and
// columns stay in cache anyway.
// TILE must match kGemmTileRows / kGemmTileCols in spirv.h.
#define TILE 16

layout(local_size_x = TILE, local_size_y = TILE, local_size_z = 1) in;

layout(std430, set = 0, binding = 0) readonly buffer Params {
  uint rows;
  uint n;
  uint k4;
  uint unused;
} p;
layout(std430, set = 0, binding = 1) readonly buffer X { vec4 x[]; };
layout(std430, set = 0, binding = 2) readonly buffer W { vec4 w[]; };
layout(std430, set = 0, binding = 3) writeonly buffer Y { float y[]; };

void main() {
  const uint r = gl_WorkGroupID.x * TILE + gl_LocalInvocationID.y;
  const uint c = gl_WorkGroupID.y * TILE + gl_LocalInvocationID.x;
  if (r >= p.rows || c >= p.n) return;
  const uint xo = r * p.k4;
  const uint wo = c * p.k4;
  vec4 acc = vec4(0.0);
  for (uint i = 0; i < p.k4; ++i) acc += x[xo + i] * w[wo + i];
  y[r * p.n + c] = (acc.x + acc.y) + (acc.z + acc.w);
}
