// Resolution cost of names that many types define: every type of a
// generated tree defines the same two methods and calls them, bare and
// through a receiver, and free functions of the tree call them too, in
// Python, Rust and Java files (the languages whose bare calls and folder
// visibility read the candidate lists differently). Each shape is resolved
// at n types and at 8n, spread over one file and over many files; a cost
// per reference that does not grow with the number of definitions sharing
// the name shows as a ratio near 8 for 8x the references (the target).
// The candidate index's build time and the resolution time are the phases.
//
//   link_shared_names [types at the small size, default 4000] [--indexed-only]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "resolve/candidate_index.h"
#include "resolve/resolver.h"
#include "resolve/table.h"

using namespace pelnar::resolve;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Shape {
  const char* name;
  const char* ext;
  bool exported;  // whether the types' members are exported
};

struct Phases {
  size_t references = 0;
  double index_s = 0;
  double resolve_s = 0;
  double whole_s = 0;  // without the index, when asked for
};

// `types` types over `files` files of one language, each with methods
// `get` and `put` and a free function calling `get`; every method calls the
// other bare and `get` through an unknown receiver.
Phases run(const Shape& shape, size_t types, size_t files, bool whole) {
  Interner in;
  SymbolTable t;
  std::vector<NameId> paths(files);
  for (size_t f = 0; f < files; ++f) {
    // Twenty files a folder, so folder visibility has something to read.
    const std::string p = "pkg" + std::to_string(f / 20) + "/m" + std::to_string(f) + shape.ext;
    t.insert_file(in, p, f + 1);
    paths[f] = in.intern(p);
  }
  const NameId get = in.intern("get"), put = in.intern("put");
  NodeId node = files + 1;
  std::vector<Reference> refs;
  refs.reserve(types * 5);
  for (size_t i = 0; i < types; ++i) {
    const NameId path = paths[i % files];
    const NameId owner = in.intern("C" + std::to_string(i));
    const NodeId g = node++, p = node++, f = node++;
    t.add(get, Symbol{g, owner, path, kKindMethod, static_cast<uint8_t>(shape.exported)});
    t.add(put, Symbol{p, owner, path, kKindMethod, static_cast<uint8_t>(shape.exported)});
    t.add(in.intern("f" + std::to_string(i)), Symbol{f, 0, path, 8, 1});
    auto ref = [&](NodeId source, NameId name, uint8_t mode, NameId qualifier) {
      Reference r;
      r.source = source;
      r.path = path;
      r.name = name;
      r.kind = kKindCall;
      r.mode = mode;
      r.qualifier = qualifier;
      r.span_start = static_cast<uint32_t>(refs.size());
      r.span_end = r.span_start + 3;
      refs.push_back(r);
    };
    ref(g, put, kModeBare, owner);
    ref(p, get, kModeBare, owner);
    ref(f, get, kModeBare, 0);
    ref(g, get, kModeSelfOrUnknown, 0);
    ref(f, put, kModeNamedReceiver, 0);
  }
  t.finalize();
  Phases out;
  out.references = refs.size();
  auto t0 = std::chrono::steady_clock::now();
  const CandidateIndex index = CandidateIndex::build(in, t);
  out.index_s = seconds_since(t0);
  // The best of three rounds: the machine may be shared.
  out.resolve_s = 1e9;
  for (int round = 0; round < 3; ++round) {
    t0 = std::chrono::steady_clock::now();
    const ChunkResolution res = resolve_chunk(in, t, refs, nullptr, nullptr, &index);
    out.resolve_s = std::min(out.resolve_s, seconds_since(t0));
    if (res.edges.size() + res.unresolved.size() != refs.size()) std::printf("  (lost references)\n");
  }
  if (whole) {
    t0 = std::chrono::steady_clock::now();
    (void)resolve_chunk(in, t, refs, nullptr, nullptr, nullptr);
    out.whole_s = seconds_since(t0);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t small = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 4000;
  // The whole lists' reading, for comparison, unless asked to leave it out.
  const bool whole = !(argc > 2 && std::string(argv[2]) == "--indexed-only");
  const Shape shapes[] = {{"python", ".py", true}, {"rust", ".rs", false}, {"java", ".java", false}};
  std::printf("shape       files   types  references  index s  resolve s  ns/ref  (whole lists s)   8x size: resolve ratio "
              "(target 8)\n");
  for (const Shape& shape : shapes) {
    for (const bool spread : {false, true}) {
      Phases at[2];
      size_t counts[2] = {small, small * 8};
      for (int k = 0; k < 2; ++k) {
        const size_t files = spread ? std::max<size_t>(1, counts[k] / 8) : 1;
        // The lists read whole only at the small size: at 8x they cost 64x.
        at[k] = run(shape, counts[k], files, whole && k == 0);
        std::printf("%-10s %6zu %7zu %11zu %8.3f %10.3f %7.0f", shape.name, files, counts[k], at[k].references,
                    at[k].index_s, at[k].resolve_s, 1e9 * at[k].resolve_s / at[k].references);
        if (k == 0) std::printf("  (%.3f)", at[0].whole_s);
        if (k == 1) std::printf("                   %.1f", at[1].resolve_s / std::max(at[0].resolve_s, 1e-9));
        std::printf("\n");
      }
    }
  }
  return 0;
}
