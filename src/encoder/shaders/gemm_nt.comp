#version 450
// Y = X * W^T for one chunk of rows. Workgroup (gx, gy) computes the 16 x 16
// tile of output rows gx*16.. and output columns gy*16..; each of its 4 x 4
// invocations computes a 4 x 4 block of that tile, so every group of 4 floats
// loaded from X or W feeds four outputs. No workgroup memory and no barriers:
// CPU Vulkan devices (lavapipe) pay dearly for those.
// TILE must match kGemmTileRows / kGemmTileCols in spirv.h.
#define TILE 16
#define BLOCK 4

layout(local_size_x = TILE / BLOCK, local_size_y = TILE / BLOCK, local_size_z = 1) in;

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
  const uint r0 = gl_WorkGroupID.x * TILE + gl_LocalInvocationID.y * BLOCK;
  const uint c0 = gl_WorkGroupID.y * TILE + gl_LocalInvocationID.x * BLOCK;
  // Rows and columns past the chunk read the last valid one and are not
  // written (rows and n are at least 1).
  uint xr[BLOCK];
  uint wr[BLOCK];
  for (uint j = 0; j < BLOCK; ++j) {
    xr[j] = min(r0 + j, p.rows - 1) * p.k4;
    wr[j] = min(c0 + j, p.n - 1) * p.k4;
  }
  vec4 acc[BLOCK][BLOCK];
  for (uint a = 0; a < BLOCK; ++a)
    for (uint b = 0; b < BLOCK; ++b) acc[a][b] = vec4(0.0);
  for (uint i = 0; i < p.k4; ++i) {
    vec4 xv[BLOCK];
    vec4 wv[BLOCK];
    for (uint j = 0; j < BLOCK; ++j) {
      xv[j] = x[xr[j] + i];
      wv[j] = w[wr[j] + i];
    }
    for (uint a = 0; a < BLOCK; ++a)
      for (uint b = 0; b < BLOCK; ++b) acc[a][b] += xv[a] * wv[b];
  }
  for (uint a = 0; a < BLOCK; ++a)
    for (uint b = 0; b < BLOCK; ++b) {
      const uint r = r0 + a;
      const uint c = c0 + b;
      if (r < p.rows && c < p.n) y[r * p.n + c] = (acc[a][b].x + acc[a][b].y) + (acc[a][b].z + acc[a][b].w);
    }
}
