// Routes and requests in the reference walk: route handlers as pending
// calls, HTTP request and event-emit sites.
#include "references/walker.h"

#include "util/unicode.h"

namespace pelnar::references {

namespace {

// Takes a bare path, or one capital ASCII word, a single space and a path: "GET /users" passes
// because the space is at 3 and '/' at 4, while "get /users" and "GET  /users" (two spaces) fail.
bool route_path_ok(std::string_view path) {
  if (path.starts_with('/')) return true;
  size_t space = path.find(' ');
  if (space == std::string_view::npos || space == 0) return false;
  for (size_t i = 0; i < space; ++i)
    if (path[i] < 'A' || path[i] > 'Z') return false;
  return space + 1 < path.size() && path[space + 1] == '/';
}

}  // namespace

// Turns a route registration into a pending call from the entity around `n` to its handler. Each
// check that fails returns before anything is pushed, so a route with no readable path or handler
// leaves no reference.
void Walker::apply_route(const Node& n, const RouteSpecData& r) {
  const Selected sf = selected(n, r.name);
  if (!sf.node) return;
  auto fname = sf.name;
  if (!fname) return;
  // An empty name list lets through whatever callee name was read.
  if (!r.names.empty() && !contains_text(r.names, *fname)) return;
  auto a = select_path(n, r.args);
  if (!a) return;
  std::optional<Node> s;
  // Depth first, so the path may sit deeper than the direct arguments; the first string found
  // decides, even if a later one looks more like a path.
  for (Node x : a->dfs())
    if (is_string_node(x)) {
      s = x;
      break;
    }
  if (!s) return;
  std::string_view path = quote_trim(s->text());
  if (path.empty()) return;
  if (!r.path_any && !route_path_ok(path)) return;

  std::optional<Node> h;
  const HandlerAtData& at = r.handler;
  switch (at.kind) {
    case HandlerAtData::Case::LastArgument:
      // Each match overwrites the one before: of `"/x", auth, show` the handler is `show`. A later
      // argument of another kind leaves the last match standing.
      each_named_child(*a, [&](const Node& c) {
        if (kinds_.of(c.raw()) & (kNameKind | kStaticCallee | kMethodCallee)) h = c;
        return true;
      });
      break;
    case HandlerAtData::Case::UnwrappedArgument:
      h = named_child_at(*a, at.index);
      // One wrapping call is peeled off: `wrap(show)` gives `show`. A wrapper without arguments
      // clears `h`, which drops the route below.
      if (h && h->kind().ends_with("call_expression")) {
        auto args = child_in(*h, FieldKey::Arguments);
        h = args ? named_child_at(*args, 0) : std::nullopt;
      }
      break;
    case HandlerAtData::Case::DecoratedDefinition: {
      std::optional<Node> anc;
      // Slots run outermost first, so counting down finds the nearest enclosing match.
      for (size_t i = ancestors(); i-- > 0;)
        if (contains_text(at.kinds, ancestor(i).kind())) {
          anc = ancestor(i);
          break;
        }
      if (!anc) return;
      if (at.via) {
        anc = anc->field(*at.via);
        if (!anc) return;
      }
      h = child_in(*anc, FieldKey::Name);
      break;
    }
    case HandlerAtData::Case::NextSibling: {
      // Siblings of other kinds are passed over until one matches.
      for (Node sib : n.next_all())
        if (sib.is_named() && contains_text(at.kinds, sib.kind())) {
          h = child_in(sib, FieldKey::Name);
          break;
        }
      break;
    }
  }
  if (!h) return;
  auto hname = callee_name(*h, kinds_);
  if (!hname) return;
  auto entity = cursor_.enclosing(start_of(n));
  if (!entity) return;
  std::optional<RefText> owner;
  // For a handler like `users.show` the object becomes the qualifier. Text with white space inside
  // is no plain name, so the call then stays unqualified.
  if (auto o = child_in_first(*h, {FieldKey::Object, FieldKey::Operand, FieldKey::Value, FieldKey::Scope,
                                   FieldKey::Path})) {
    std::string_view t = util::trim_white_space(o->text());
    if (!has_white_space(t)) owner = RefText::slice(t);
  }
  RawRef ref;
  ref.name = RefText::slice(*hname);
  ref.sub = owner ? u8(CallSub::NamedReceiver) : u8(CallSub::Plain);
  ref.qualifier = std::move(owner);
  ref.entity = *entity;
  // The span is the handler's own, though the entity is looked up at the start of `n`.
  ref.start = start_of(*h);
  ref.end = end_of(*h);
  ref.kind = u8(RefKind::Call);
  walk_.pending.emplace_back(std::move(ref));
}

void Walker::apply_request(const Node& n, const RequestSpecData& q) {
  const Selected sf = selected(n, q.name);
  const std::optional<Node> f = sf.node;
  if (!f) return;
  auto fname = sf.name;
  if (!fname) return;
  const bool is_event = contains_text(q.event_names, *fname);
  std::string method;
  // The order decides for a name in several lists: verb names come before get names, and those
  // before event names.
  if (contains_text(q.verb_names, *fname)) {
    method.assign(*fname);
    for (char& ch : method)
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  } else if (contains_text(q.get_names, *fname)) {
    method = "GET";
  } else if (is_event) {
    method = "EVENT";
  } else {
    return;
  }
  // With receivers listed, a callee without one is refused too.
  if (!q.receivers.empty()) {
    auto r = child_in_first(*f, {FieldKey::Object, FieldKey::Operand, FieldKey::Value, FieldKey::Scope,
                                 FieldKey::Path});
    if (!r) return;
    std::string_view t = util::trim_white_space(r->text());
    if (has_white_space(t) || !contains_text(q.receivers, t)) return;
  }
  auto a = select_path(n, q.args);
  if (!a) return;
  // The argument replaces the method taken from the callee's name.
  if (q.method_from_arg) {
    auto m = named_child_at(*a, *q.method_from_arg);
    if (!m) return;
    std::string_view t = quote_trim(m->text());
    if (t.empty()) return;
    // Not folded to capitals as a callee name is: "post" drops the request.
    for (char ch : t)
      if (ch < 'A' || ch > 'Z') return;
    method.assign(t);
  }
  std::optional<std::string_view> target;
  if (is_event) {
    target = event_topic_literal(*a);
  } else if (auto s = first_string_where(*a, [](std::string_view t) {
               return !t.empty() && (t.starts_with('/') || t.starts_with("http://") || t.starts_with("https://"));
             })) {
    target = quote_trim(s->text());
  }
  if (!target) return;
  auto entity = cursor_.enclosing(start_of(n));
  if (!entity) return;
  requests_.push_back({std::move(method), RefText::slice(*target), *entity, start_of(n), end_of(n)});
}

}  // namespace pelnar::references
