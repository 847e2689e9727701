#version 450
// y = y * silu(gate), silu(g) = g / (1 + exp(-g)), over 4-float groups.
// Workgroup (gx, gy) has the number gy * grid_x + gx and gates the groups
// number * GROUP .. number * GROUP + GROUP - 1 below `groups`.
// GROUP must match kGateGroup in spirv.h.
#define GROUP 64

layout(local_size_x = GROUP, local_size_y = 1, local_size_z = 1) in;

layout(std430, set = 0, binding = 0) readonly buffer Params {
  uint groups;
  uint grid_x;
  uint unused0;
  uint unused1;
} p;
layout(std430, set = 0, binding = 1) buffer Y { vec4 y[]; };
layout(std430, set = 0, binding = 2) readonly buffer G { vec4 gate[]; };

void main() {
  const uint number = gl_WorkGroupID.y * p.grid_x + gl_WorkGroupID.x;
  const uint i = number * GROUP + gl_LocalInvocationID.x;
  if (i >= p.groups) return;
  const vec4 g = gate[i];
  y[i] = y[i] * (g / (vec4(1.0) + exp(-g)));
}
