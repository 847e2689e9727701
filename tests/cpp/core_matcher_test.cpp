/*
 * Checks the matchers that test a node by kind or text, the combinators that join them, and the
 * listing made by `find_all`. A matcher may publish the set of kinds it can match; the combinators
 * merge these sets and can reject a node by kind alone. No set means any kind is possible, whereas
 * an empty set means nothing can match, and the tests keep the two apart. Members of a combinator
 * share one environment, so a failed member or group must leave no binding in it.
 */
#include <functional>
#include <thread>

#include "core/combinators.h"
#include "core/kind_matcher.h"
#include "core_test_util.h"

namespace pelnar::core {
namespace {
using namespace testing;

TEST(KindSetAlgebra, GrowIntersectUnite) {
  KindSet a{5, 70};
  KindSet b{70, 200};
  EXPECT_TRUE(a.contains(70));
  EXPECT_FALSE(a.contains(71));
  EXPECT_FALSE(a.contains(5000));  // beyond the size: outside
  KindSet u = a;
  u.union_with(b);
  EXPECT_EQ(u, (KindSet{5, 70, 200}));
  KindSet i = b;
  // Leaves only 70, the kind in both sets. `i` was copied from a set reaching up to 200 yet must
  // equal a fresh `{70}`, so leftover capacity may not count as a difference.
  i.intersect_with(a);
  EXPECT_EQ(i, KindSet{70});
  EXPECT_EQ(i.count(), 1u);
  KindSet wide{300};
  wide.intersect_with(KindSet{3});  // bits beyond the other's size clear
  EXPECT_TRUE(wide.empty());
}

TEST(KindMatcher, NamedKindsOnly) {
  auto id = KindMatcher::try_new("identifier", SupportLang::Python);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->potential_kinds(), KindSet::single(id->kind_id()));
  // A misspelt name, an anonymous token and an empty name are all refused, with the given text
  // quoted in the message.
  for (const char* bad : {"identifer", "(", ""}) {
    auto k = KindMatcher::try_new(bad, SupportLang::Python);
    ASSERT_FALSE(k.ok());
    EXPECT_EQ(k.error().message(), std::string("Kind `") + bad + "` is invalid.");
  }
  Root root = parse("f(x)\n", SupportLang::Python);
  EXPECT_EQ(root.root().find_all(*id).collect().size(), 2u);
}

TEST(RegexMatcher, UnanchoredSearchAndErrors) {
  auto re = RegexMatcher::try_new("x");
  ASSERT_TRUE(re.ok());
  Root root = parse("max = 1\n", SupportLang::Python);
  Node ident = *first_of_kind(root, "identifier");
  EXPECT_TRUE(match_node(*re, ident));
  EXPECT_FALSE(re->potential_kinds());
  // The anchors make the class cover the whole identifier, so each accented letter, two bytes in
  // UTF-8, has to be read as one letter.
  auto uni = RegexMatcher::try_new("^\\p{L}+$");
  ASSERT_TRUE(uni.ok());
  Root u = parse("\u00e9t\u00e9 = 1\n", SupportLang::Python);
  EXPECT_TRUE(match_node(*uni, *first_of_kind(u, "identifier")));

  auto bad = RegexMatcher::try_new("(");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "Parsing text matcher fails.");
  EXPECT_FALSE(bad.error().engine_error.empty());
  EXPECT_EQ(bad.error().debug().rfind("Regex(", 0), 0u);
}

TEST(RegexMatcher, SharedAcrossThreads) {
  auto re = RegexMatcher::try_new("[a-z]+_[0-9]+");
  ASSERT_TRUE(re.ok());
  RegexMatcher copy = *re;
  std::vector<std::thread> threads;
  std::vector<int> hits(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each thread parses its own tree and writes only its own slot of `hits`, so the matcher is
      // the only thing they share and no lock is needed. `t` is captured by value because the loop
      // changes it.
      Root root = parse("a_1 = b_2 + c\n", SupportLang::Python);
      // The search is unanchored, so nodes enclosing `a_1` or `b_2` match as well. Counting
      // identifiers only gives 2, since `c` has no underscore or digit.
      for (auto& m : root.root().find_all(copy)) hits[t] += m.node.kind() == "identifier";
    });
  }
  for (auto& th : threads) th.join();
  for (int h : hits) EXPECT_EQ(h, 2);
}

MatcherPtr kind(uint16_t id) { return std::make_shared<KindMatcher>(id); }
// The result is dereferenced unchecked, so callers must pass an expression that compiles.
MatcherPtr regex(const char* r) { return std::make_shared<RegexMatcher>(*RegexMatcher::try_new(r)); }

TEST(Combinators, KindSets) {
  using AllM = All<MatcherPtr>;
  using AnyM = Any<MatcherPtr>;
  // All intersects: 5 with 7 leaves an empty set, and a regex, having no set, leaves `{5}` as it
  // is. Any unites, so one member without a set removes the limit for the whole group. With no
  // members, All has no set and Any has an empty one.
  EXPECT_EQ(AllM(kind(5), kind(7)).potential_kinds(), KindSet());
  EXPECT_TRUE(AllM(kind(5), kind(7)).potential_kinds()->empty());
  EXPECT_EQ(AllM(kind(5), regex("x")).potential_kinds(), KindSet{5});
  EXPECT_FALSE(AllM(regex("x"), regex("y")).potential_kinds());
  EXPECT_FALSE(AllM(std::vector<MatcherPtr>{}).potential_kinds());
  EXPECT_FALSE(AnyM({kind(5), regex("x")}).potential_kinds());
  EXPECT_EQ(AnyM({kind(5), kind(7)}).potential_kinds(), (KindSet{5, 7}));
  auto none = AnyM(std::vector<MatcherPtr>{}).potential_kinds();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(Combinators, EvaluationAndRollback) {
  Root root = parse("f(a, b)\n", SupportLang::JavaScript);
  Node call = *first_of_kind(root, "call_expression");
  auto call_kind = std::make_shared<KindMatcher>(call.kind_id());
  auto bind_then_fail = std::make_shared<Pattern>(pattern("f($A, c)", SupportLang::JavaScript));
  auto bind_a = std::make_shared<Pattern>(pattern("f($A, $B)", SupportLang::JavaScript));
  auto plain = std::make_shared<Pattern>(pattern("f(a, b)", SupportLang::JavaScript));

  // An any whose first member fails leaves nothing bound by it.
  Any<MatcherPtr> any({bind_then_fail, plain});
  auto m = match_node(any, call);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->env.get_match("A"));

  All<MatcherPtr> all(call_kind, bind_a);
  auto both = match_node(all, call);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->env.get_match("B")->text(), "b");

  // Kind 1 is not the call's kind, so the group fails even though `bind_a` alone would match.
  // Neither its bindings nor an open checkpoint may remain in `env`.
  All<MatcherPtr> failing(bind_a, std::make_shared<KindMatcher>(uint16_t{1}));
  MetaVarEnv env;
  {
    EnvHolder h = EnvHolder::owned(env);
    EXPECT_FALSE(failing.match_node_with_env(call, h));
  }
  EXPECT_TRUE(env.empty());
  EXPECT_EQ(env.depth(), 0u);

  // All with no members and no kind set matches every node.
  EXPECT_TRUE(match_node(All<MatcherPtr>(std::vector<MatcherPtr>{}), call));
  EXPECT_FALSE(match_node(Any<MatcherPtr>(std::vector<MatcherPtr>{}), call));
}

TEST(Combinators, KindSetRejectsBeforeMembersRun) {
  Root root = parse("f(a)\n", SupportLang::JavaScript);
  Node call = *first_of_kind(root, "call_expression");
  // A kind id beyond the set's size is outside it.
  All<MatcherPtr> small(kind(1), regex("."));
  EXPECT_GT(call.kind_id(), 1);
  EXPECT_FALSE(match_node(small, call));
}


// Answers through a function of the candidate and records the candidate as
// $BY, so that a listing shows which candidate's environment it kept.
class AnswerWith final : public Matcher {
 public:
  explicit AnswerWith(std::function<std::optional<Node>(const Node&)> answer) : answer_(std::move(answer)) {}
  std::optional<Node> match_node_with_env(Node node, EnvHolder& env) const override {
    auto hit = answer_(node);
    // Written on a hit only, so a candidate without an answer leaves its environment untouched.
    if (hit) env.to_mut().insert(intern_var("BY"), node);
    return hit;
  }

 private:
  std::function<std::optional<Node>(const Node&)> answer_;
};

TEST(FindAll, ListsEachAnswerOnceWithItsFirstEnvironment) {
  Root root = parse("f(x, y)\n", SupportLang::Python);
  auto kind_is = [](const Node& n, std::string_view k) { return n.kind() == k; };
  struct Case {
    const char* what;
    std::function<std::optional<Node>(const Node&)> answer;
    std::vector<std::string> listed;  // "answer<-candidate" in order
  };
  // Candidates come parents first, in source order, and a node already listed is not listed again.
  // In the first case `(x, y)` answers with its child 1, `x`, so when `x` later answers for itself
  // it is dropped and `$BY` still holds `(x, y)`. In the last, `(` lists the argument list first,
  // and the leaves after it only repeat that answer.
  const Case cases[] = {
      {"answered for another candidate before its own turn",
       [&](const Node& n) -> std::optional<Node> {
         if (kind_is(n, "identifier")) return n;
         if (kind_is(n, "argument_list")) return n.child(1);
         return std::nullopt;
       },
       {"f<-f", "x<-(x, y)", "y<-y"}},
      {"answered for itself, then for the nodes inside it",
       [&](const Node& n) -> std::optional<Node> {
         if (kind_is(n, "argument_list")) return n;
         if (!n.is_named()) return n.parent();
         return std::nullopt;
       },
       {"(x, y)<-(x, y)"}},
      {"only ever answered for others",
       [&](const Node& n) -> std::optional<Node> {
         if (n.is_leaf()) return n.parent();
         return std::nullopt;
       },
       {"f(x, y)<-f", "(x, y)<-("}},
  };
  for (const Case& c : cases) {
    AnswerWith m(c.answer);
    std::vector<std::string> listed;
    for (const NodeMatch& hit : root.root().find_all(m)) {
      auto by = hit.env.get_match("BY");
      listed.push_back(std::string(hit.node.text()) + "<-" + std::string(by ? by->text() : "?"));
    }
    EXPECT_EQ(listed, c.listed) << c.what;
  }
}

}  // namespace
}  // namespace pelnar::core
