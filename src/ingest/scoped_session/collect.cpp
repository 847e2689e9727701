#include "ingest/scoped_session/collect.h"

#include <algorithm>

#include "resolve/file_scope.h"

namespace pelnar::ingest::scoped {

uint64_t entity_count(const ProductView& p) {
  uint64_t u = 1 + p.items.size();
  for (const auto& it : p.items) u += it.members.size();
  return u;
}

Result<Collected, resolve::ScopedError> collect_file(resolve::Interner& interner,
                                                     const SessionFile& f) {
  const ProductView& p = *f.product;
  const uint64_t u = entity_count(p);
  if (f.layout.size() != u)
    return Err(resolve::ScopedError{"scoped: layout mapping length " + std::to_string(f.layout.size()) +
                                    " != fresh layout " + std::to_string(u)});
  if (std::any_of(f.layout.begin(), f.layout.end(), [&](uint64_t e) { return e >= f.rows; }))
    return Err(resolve::ScopedError{"scoped: layout mapping outside the file's rows"});

  Collected out;
  CollectedFile& c = out.file;
  const resolve::NameId path_id = interner.intern(f.path);
  const bool kotlin = resolve::is_kotlin_path(f.path);
  const bool dotted = resolve::file_scope_of(f.path).dotted_namespaces;
  auto opt_id = [&](const std::optional<std::string_view>& s) -> resolve::NameId {
    return s ? interner.intern(*s) : 0;
  };
  c.refs.reserve(p.refs.size());
  for (const RefView& r : p.refs) {
    if (r.entity >= u) return Err(resolve::ScopedError{"scoped: entity index outside the file layout"});
    const uint64_t source = f.start + f.layout[r.entity];
    const bool is_call = r.kind == 0 || r.kind > 4;
    if (is_call) {
      // The range ends early at an argument that does not decode. Every
      // argument kind is kept, literals and others included: the link
      // phase of a full build joins them all, and re-resolving a file must
      // give the data-flow rows a full build gives.
      for (const ArgView& a : r.args()) {
        resolve::ArgRec rec;
        rec.caller = source;
        rec.span_start = r.start;
        rec.span_end = r.end;
        rec.position = a.position;
        rec.kind = a.kind;
        rec.receiver_call = r.receiver.has_value();
        if (a.expr) rec.expr = std::string(*a.expr);
        if (a.keyword) rec.keyword = std::string(*a.keyword);
        c.args.push_back(std::move(rec));
      }
    }
    resolve::Reference ref;
    ref.source = source;
    ref.span_start = r.start;
    ref.span_end = r.end;
    ref.qualifier = opt_id(r.qualifier);
    resolve::intern_qualifier_owner(interner, r.qualifier, kotlin, dotted);
    ref.receiver_type = opt_id(r.receiver_type);
    resolve::intern_qualifier_owner(interner, r.receiver_type);
    ref.alias = opt_id(r.alias);
    resolve::intern_reach_owners(interner, r.mode, r.alias);
    ref.path = path_id;
    ref.name = interner.intern(r.name);
    ref.receiver_evidence = r.receiver_type ? r.receiver_evidence : resolve::kNoReceiverEvidence;
    ref.kind = r.kind > 4 ? 0 : r.kind;
    ref.mode = resolve::known_mode(r.mode);
    ref.call_arity = r.call_arity;
    c.refs.push_back(ref);

    out.referenced.insert(r.name);
    if (is_call) {
      // The types a call's qualifier and receiver list name: whether the
      // index holds them, and which the file imports, are read from their
      // own definitions.
      if (r.qualifier) out.referenced.insert(resolve::path_last_segment(*r.qualifier));
      if (r.alias && (ref.mode == resolve::kModeBare || ref.mode == resolve::kModeSelfOrUnknown)) {
        resolve::ReachList reach(*r.alias);
        while (auto name = reach.next()) out.referenced.insert(resolve::path_last_segment(*name));
      }
    }
    if (dotted && r.qualifier && r.qualifier->find("::") != std::string_view::npos) {
      // A namespace declared by a dotted name, which the qualifier writes
      // as a path (`A.B.f()`): the namespace is looked up by that name.
      std::string whole;
      resolve::dotted_path(*r.qualifier, whole);
      out.referenced.insert(interner.text_of(interner.intern(whole)));
    }
    if (r.receiver_type) {
      // A type written as a path (a nested type, `Outer::T`) is looked up by
      // its last segment.
      const std::string_view type = resolve::path_last_segment(*r.receiver_type);
      out.referenced.insert(type);
      if (r.mode == resolve::kModeSelfOrUnknown || r.mode == resolve::kModeNamedReceiver) out.receiver_types.insert(type);
    }
    if (is_call) out.calls.insert(r.name);
  }
  for (const RequestView& q : p.requests) {
    if (q.entity >= u) continue;
    c.requests.push_back(references::requests::ReqRow{std::string(q.verb), std::string(q.target),
                                            f.start + f.layout[q.entity], q.start, q.end});
  }
  for (const SignatureView& s : p.signatures) {
    if (s.entity >= u || s.sketch.size() != similar::kSketchBytes) continue;
    similar::SigRow row;
    row.id = f.start + f.layout[s.entity];
    row.shingles = s.shingles;
    std::copy(s.sketch.begin(), s.sketch.end(), row.bytes.begin());
    c.sigs.push_back(row);
  }
  return out;
}

}  // namespace pelnar::ingest::scoped
