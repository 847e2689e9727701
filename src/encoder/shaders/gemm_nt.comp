#version 450
// Y = X * W^T for one chunk of rows. Workgroup (gx, gy) computes the 16 x 16
// tile of output rows gx*16.. and output columns gy*16..; X and W are read
// in tiles of 16 rows x 16 groups of 4 floats through workgroup memory.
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

shared vec4 xs[TILE][TILE];
shared vec4 ws[TILE][TILE];

void main() {
  const uint lr = gl_LocalInvocationID.x;
  const uint lc = gl_LocalInvocationID.y;
  const uint row0 = gl_WorkGroupID.x * TILE;
  const uint col0 = gl_WorkGroupID.y * TILE;
  float acc = 0.0;
  for (uint k0 = 0; k0 < p.k4; k0 += TILE) {
    // Invocation (lr, lc) loads group k0 + lc of X row row0 + lr and of W
    // row col0 + lr.
    const uint kk = k0 + lc;
    const uint xr = row0 + lr;
    const uint wr = col0 + lr;
    xs[lr][lc] = (xr < p.rows && kk < p.k4) ? x[xr * p.k4 + kk] : vec4(0.0);
    ws[lr][lc] = (wr < p.n && kk < p.k4) ? w[wr * p.k4 + kk] : vec4(0.0);
    barrier();
    for (uint t = 0; t < TILE; ++t) acc += dot(xs[lr][t], ws[lc][t]);
    barrier();
  }
  const uint r = row0 + lr;
  const uint c = col0 + lc;
  if (r < p.rows && c < p.n) y[r * p.n + c] = acc;
}
