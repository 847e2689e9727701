#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "references/scoped_types.h"
#include "references/typefacts.h"

namespace pelnar::references {
namespace {

constexpr uint8_t kAnnotated = 0, kConstructed = 1, kParameter = 2, kField = 3, kReturn = 4, kDeclared = 5;

// One binding: name, type ("" for none), origin, where the name is
// written, and the scope [start, end) it is bound in.
struct B {
  const char* name;
  const char* type;
  uint8_t origin;
  uint32_t name_at;
  uint32_t start;
  uint32_t end;
};

std::vector<RawBinding> bindings(const std::vector<B>& list) {
  std::vector<RawBinding> out;
  for (const B& b : list) {
    RawBinding r;
    r.name = RefText::slice(b.name);
    if (*b.type) r.type = RefText::slice(b.type);
    r.origin = b.origin;
    r.name_at = b.name_at;
    r.scope_start = b.start;
    r.scope_end = b.end;
    out.push_back(std::move(r));
  }
  return out;
}

// What `name` is at `at`: "-" unbound, else the type (or "?") with its
// origin, and "f" when a function binds it.
std::string lookup(const ScopedTypes& t, const char* name, uint32_t at) {
  const auto b = t.at(name, at);
  if (!b) return "-";
  std::string s = b->type ? std::string(*b->type) + "/" + std::to_string(b->origin) : "?";
  return b->in_function ? s + " f" : s;
}

constexpr uint32_t kFile = kFileScopeEnd;

TEST(ScopedTypes, EachNameIsReadInTheInnermostScopeBindingIt) {
  // A file of two methods (100..200, 300..400), a closure inside the second
  // (320..360) and a class body (50..450) holding a field.
  const std::vector<RawBinding> list = bindings({
      {"f", "failRead", kParameter, 101, 100, 200},  // a receiver of the first method
      {"f", "", kDeclared, 110, 300, 400},           // `f, _ := os.Open()` in the second
      {"t2", "Transport", kConstructed, 120, 100, 200},
      {"t2", "", kDeclared, 120, 100, 200},  // the same name recorded by the local bindings
      {"t2", "", kDeclared, 330, 300, 400},  // `t2 := tr.h2`
      {"x", "A", kAnnotated, 310, 300, 400},
      {"x", "A", kConstructed, 315, 300, 400},  // agreeing: the lower origin
      {"x", "B", kParameter, 321, 320, 360},    // the closure's own x
      {"y", "A", kAnnotated, 105, 100, 200},
      {"y", "B", kAnnotated, 150, 100, 200},  // disagreeing in one scope
      {"task", "Runner", kField, 60, 50, 450},
      {"task", "", kDeclared, 340, 320, 360},  // a lambda's parameter hiding the field
      {"g", "Conf", kAnnotated, 5, 0, kFile},  // a package variable
      {"run", "Res", kReturn, 300, 0, kFile},  // a return type binds nothing that is read
      // `r = C()` and `with C() as r` (500..600): a C where C's __enter__
      // returns one; beside another class, or entered twice, no type.
      {"r", "C", kConstructed, 510, 500, 600},
      {"r", "C.__enter__", kConstructed, 540, 500, 600},
      {"q", "D", kConstructed, 510, 500, 600},
      {"q", "C.__enter__", kConstructed, 540, 500, 600},
      {"w", "C.__enter__", kConstructed, 520, 500, 600},
      {"w", "D.__enter__", kConstructed, 540, 500, 600},
  });
  const ScopedTypes t(list);
  struct Case {
    const char* name;
    uint32_t at;
    const char* want;
  };
  const Case cases[] = {
      {"f", 150, "failRead/2 f"}, {"f", 350, "? f"},   {"f", 250, "-"},       {"t2", 150, "Transport/1 f"},
      {"t2", 350, "? f"},         {"x", 305, "A/0 f"}, {"x", 340, "B/2 f"},   {"x", 380, "A/0 f"},
      {"y", 150, "? f"},          {"task", 250, "Runner/3"}, {"task", 340, "? f"}, {"g", 150, "Conf/0"},
      {"g", 500, "Conf/0"},       {"run", 350, "-"},   {"none", 10, "-"},
      {"r", 550, "C.__enter__=C/1 f"}, {"q", 550, "? f"}, {"w", 550, "? f"},
  };
  for (const Case& c : cases) EXPECT_EQ(lookup(t, c.name, c.at), c.want) << c.name << " @" << c.at;
}

TEST(ScopedTypes, ABoundReceiverNameIsNoQualifier) {
  const std::vector<RawBinding> list = bindings({
      {"conn", "net.Conn", kParameter, 12, 10, 90},
      {"state", "stateMachine", kAnnotated, 5, 0, kFile},
  });
  const ScopedTypes t(list);
  auto call = [](const char* receiver, uint32_t at) {
    RawRef r;
    r.name = RefText::slice("m");
    r.qualifier = RefText::slice(receiver);
    r.receiver_name = RefText::slice(receiver);
    r.sub = static_cast<uint8_t>(CallSub::NamedReceiver);
    r.start = at;
    return r;
  };
  // A parameter: its type, and no qualifier left to name a type `conn`.
  RawRef inside = call("conn", 40);
  auto bound = read_receiver(t, inside);
  ASSERT_TRUE(bound && bound->type);
  EXPECT_EQ(*bound->type, "net.Conn");
  EXPECT_EQ(inside.sub, static_cast<uint8_t>(CallSub::SelfOrUnknown));
  EXPECT_FALSE(inside.qualifier);
  // Outside the function the name is whatever else it is.
  RawRef outside = call("conn", 95);
  EXPECT_FALSE(read_receiver(t, outside));
  EXPECT_EQ(outside.sub, static_cast<uint8_t>(CallSub::NamedReceiver));
  EXPECT_TRUE(outside.qualifier);
  // A binding of the file (a Python module's name may be rebound so after a
  // failed import) types the receiver and leaves the qualifier as written.
  RawRef top = call("state", 40);
  bound = read_receiver(t, top);
  ASSERT_TRUE(bound && bound->type);
  EXPECT_EQ(*bound->type, "stateMachine");
  EXPECT_TRUE(top.qualifier);
}

}  // namespace
}  // namespace pelnar::references
