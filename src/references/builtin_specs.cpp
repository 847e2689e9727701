/*
 * Describes, language by language, which syntax tree nodes stand for calls, imports, types,
 * routes, requests and local bindings. Small helper functions form a notation in which one
 * function per language, or per group of related ones, writes its table. The tables come out in
 * two ways: as a fresh copy that belongs to the caller, or resolved for a language and kept in a
 * map that is built once and lives as long as the process. A new language needs both a case in the
 * switch and an entry in the language list, because the map is built from the list and takes the
 * switch's answer for granted.
 */
#include "references/builtin_specs.h"

#include <array>
#include <unordered_map>

namespace pelnar::references {
namespace {

using language::SupportLang;
using Texts = std::vector<std::string>;

// ---- notation ---------------------------------------------------------------

SelData field(const char* name) { return SelData::field_of(name); }
SelData field_last(const char* name) { return SelData::field_last(name); }
SelData first_named() { return SelData::first_named_child(); }
SelData child_of(Texts kinds) { return SelData::child_of_kind(std::move(kinds)); }

// `receiver` and `scope` name further fields of the call node. They are given where the grammar
// keeps the object apart from the method name, as in Java, and left out where the callee
// expression contains both, as in JavaScript's `a.b()`.
CallSpecData call(const char* kind, SelData callee, std::optional<std::string> receiver = std::nullopt,
                  std::optional<std::string> scope = std::nullopt) {
  return {kind, std::move(callee), std::move(receiver), std::move(scope)};
}

// `string_target` is set where the target is a quoted path, as in Go or JavaScript, or a name to
// be read as one piece, as in Perl. `q` says where the qualifier of the imported name comes from.
ImportSpecData import(const char* kind, SelData target, bool string_target = false, QualSource q = {}) {
  return {kind, std::move(target), string_target, std::move(q)};
}

// For imports that name the module in another field of the same node: in Python's `from m import
// n` the target is n and the qualifier m.
QualSource node_field(const char* name) { return {QualSource::Case::NodeField, name}; }
// For imports whose target already holds the full path, such as Rust's `use a::b::C`.
QualSource target_path() { return {QualSource::Case::TargetPath, {}}; }

// The target is left out for nodes that exist just to list supertypes, such as Java's
// `superclass`. It is given where the node is a whole declaration or directive and only one field
// names the supertype.
ImplSpecData impl(const char* kind, std::optional<SelData> target = std::nullopt) {
  return {kind, std::move(target)};
}

// For languages in which an import or a definition has the syntax of a plain call, so that only
// the callee's text tells it apart. The rules are appended, so a table may call this once for each
// action.
void text_rules(RefSpecData& d, TextAction action, Texts callees) {
  for (std::string& c : callees) d.text_rules.push_back({std::move(c), action});
}

// With neither flag set, the name holds from the binding onward in the enclosing scope; code
// before it still sees an outer name.
LocalBindData bind(const char* kind, SelData target) { return {kind, std::move(target)}; }
// Binds in the scope the node opens: a function's or lambda's parameters.
LocalBindData bind_inner(const char* kind, SelData target) { return {kind, std::move(target), true}; }
// Binds over the whole enclosing scope, the code before it included.
LocalBindData bind_hoisted(const char* kind, SelData target) { return {kind, std::move(target), false, true}; }

// The last argument is what a default-made HandlerAtData stands for, so changing the defaults of
// that type changes each route that uses this.
HandlerAtData last_argument() { return {}; }
// The index counts from 0. In `.route("/users", get(list))` argument 1 is `get(list)`, and the
// handler `list` has to be taken out of that call.
HandlerAtData unwrapped_argument(uint8_t i) { return {HandlerAtData::Case::UnwrappedArgument, i, {}, {}}; }
// `ancestors` are the node kinds to look for above the annotation. `via` names the field that
// leads from such a node to the definition. It is needed in Python, where a wrapper holds
// decorator and function, but not in Java or C#, where the ancestor is the method itself.
HandlerAtData decorated(Texts ancestors, std::optional<std::string> via = std::nullopt) {
  return {HandlerAtData::Case::DecoratedDefinition, 0, std::move(ancestors), std::move(via)};
}
// For grammars that place the decorator or attribute beside the function it applies to, not around
// or inside it.
HandlerAtData next_sibling(Texts kinds) { return {HandlerAtData::Case::NextSibling, 0, std::move(kinds), {}}; }

// The parameters are ordered for reading the tables, with the handler second, while the struct
// takes it last. The initialiser goes by position, so a change in the order of the struct's fields
// must be repeated here. `name` and `args` are paths of selectors followed one after another.
RouteSpecData route(const char* kind, HandlerAtData handler, std::vector<SelData> name, Texts names,
                    std::vector<SelData> args, bool path_any) {
  return {kind, std::move(name), std::move(names), std::move(args), path_any, std::move(handler)};
}

// The tables fill these four lists by position, so an empty list has to be written out as {} to
// keep the later ones in place. `receivers` narrows common words such as `get` to calls on objects
// that look like a client.
struct RequestNames {
  Texts verb, get, event, receivers;
};

// `method_from_arg` is for functions that are told the HTTP method as an argument: in Go's
// `http.NewRequest("GET", url, nil)` it is argument 0. It stays empty where the function's name
// already says it.
RequestSpecData request(const char* kind, std::vector<SelData> name, RequestNames n, std::vector<SelData> args,
                        std::optional<uint8_t> method_from_arg = std::nullopt) {
  return {kind,         std::move(name), std::move(n.verb),      std::move(n.get), std::move(n.event),
          std::move(n.receivers), std::move(args), method_from_arg};
}

// ---- the tables, one per language or shared group -----------------------------

RefSpecData bash() {
  // In a shell every command has the same form, so `source x` and `. x` can only be recognised as
  // imports by the command's text.
  RefSpecData d;
  d.calls = {call("command", field("name"))};
  text_rules(d, TextAction::ImportFirstArg, {"source", "."});
  return d;
}

// Serves both C and C++. Kinds that only C++ has, such as templates and namespaces, simply do not
// occur in a C tree, so they do no harm there.
RefSpecData c_family() {
  RefSpecData d;
  d.calls = {call("call_expression", field("function"))};
  d.imports = {import("preproc_include", field("path"), true)};
  d.types = {"type_identifier"};
  d.type_params = {"template_parameter_list"};
  // `A::f()` and `a.f()` differ in the kind of the callee node. The arrow form `a->f()` is a
  // field_expression too and needs no entry of its own.
  d.static_callee_kinds = {"qualified_identifier"};
  d.method_callee_kinds = {"field_expression"};
  d.self_receivers = {"this"};
  // In `struct point p;` the grammar wraps the type's name in the same kind of node as a
  // definition of that struct, so a mention inside these wrappers needs telling apart from a
  // definition.
  d.type_ref_wrappers = {"struct_specifier", "union_specifier", "enum_specifier"};
  // Inside a member function, a bare `f()` may mean `this->f()`, so members have to be considered
  // for calls without a receiver.
  d.bare_calls = BareCalls::ImplicitReceiver;
  d.package_scopes = {"namespace_definition"};
  return d;
}

// A module says `-behaviour(name)` to promise that behaviour's callbacks, which makes the
// attribute the counterpart of an implements clause.
RefSpecData erlang() {
  RefSpecData d;
  d.calls = {call("call", field("expr"))};
  d.imports = {import("import_attribute", field("module"))};
  d.implements = {impl("behaviour_attribute", field("name"))};
  return d;
}

RefSpecData csharp() {
  RefSpecData d;
  d.calls = {call("invocation_expression", field("function"))};
  d.imports = {import("using_directive", field("name"))};
  d.implements = {impl("base_list")};
  d.type_params = {"type_parameter_list"};
  d.method_callee_kinds = {"member_access_expression"};
  d.self_receivers = {"this"};
  // Matches attributes such as `[HttpGet("users")]`. The argument list is selected by its kind, as
  // a child of the attribute, and the handler is the method or local function the attribute stands
  // on.
  d.routes = {route("attribute", decorated({"method_declaration", "local_function_statement"}), {field("name")},
                    {"HttpGet", "HttpPost", "HttpPut", "HttpDelete", "HttpPatch", "HttpHead", "HttpOptions"},
                    {child_of({"attribute_argument_list"})}, true)};
  d.bare_calls = BareCalls::ImplicitReceiver;
  // A local's scope is its whole block: a use before the declaration is
  // the local's (an error), never a member's.
  d.local_scopes = {"method_declaration",   "constructor_declaration",  "local_function_statement",
                    "lambda_expression",    "anonymous_method_expression", "operator_declaration",
                    "conversion_operator_declaration", "destructor_declaration", "accessor_declaration",
                    "indexer_declaration"};
  // Parameters hold inside their own function, and loop and catch variables inside their
  // statement. A local function appears twice, since its parameters belong to it but its name
  // belongs to the block around it. Destructors and accessors are listed as scopes above but have
  // no entry here, because they can declare no parameters.
  d.local_binds = {bind_inner("method_declaration", field("parameters")),
                   bind_inner("constructor_declaration", field("parameters")),
                   bind_inner("local_function_statement", field("parameters")),
                   bind_inner("lambda_expression", field("parameters")),
                   bind_inner("anonymous_method_expression", field("parameters")),
                   bind_inner("operator_declaration", field("parameters")),
                   bind_inner("conversion_operator_declaration", field("parameters")),
                   bind_inner("indexer_declaration", field("parameters")),
                   bind_inner("foreach_statement", field("left")),
                   bind_inner("catch_clause", first_named()),
                   bind_hoisted("local_function_statement", field("name")),
                   bind_hoisted("variable_declarator", first_named()),
                   bind_hoisted("declaration_expression", field("name")),
                   bind_hoisted("declaration_pattern", field("name")),
                   bind_hoisted("recursive_pattern", field("name")),
                   bind_hoisted("list_pattern", field("name")),
                   bind_hoisted("var_pattern", first_named()),
                   bind_hoisted("from_clause", field("name")),
                   bind_hoisted("let_clause", first_named()),
                   bind_hoisted("join_clause", first_named()),
                   bind_hoisted("join_into_clause", first_named())};
  return d;
}

// Constructor invocations have a node kind of their own, so two kinds count as calls.
RefSpecData dart() {
  RefSpecData d;
  d.calls = {call("call_expression", field("function")), call("constructor_invocation", field("constructor"))};
  d.imports = {import("import_specification", field("uri"), true)};
  d.self_receivers = {"this"};
  d.bare_calls = BareCalls::ImplicitReceiver;
  return d;
}

// Elixir writes definitions and imports as macro calls, so `def f(x)` is a `call` node whose
// target is `def`. The text rules below sort these out; otherwise each function definition would
// count as a call of `def`.
RefSpecData elixir() {
  RefSpecData d;
  d.calls = {call("call", field("target"))};
  text_rules(d, TextAction::SkipDefinition,
             {"def", "defp", "defmodule", "defmacro", "defmacrop", "defimpl", "defprotocol", "defstruct",
              "defdelegate", "defguard", "defguardp", "defexception"});
  text_rules(d, TextAction::ImportFirstArg, {"import", "alias", "require", "use"});
  d.bare_calls = BareCalls::ImplicitReceiver;
  return d;
}

// Packages and values share one callee form, since `pkg.F()` and `x.M()` are both a
// selector_expression. That is why no separate kind for static callees is listed.
RefSpecData go() {
  RefSpecData d;
  d.calls = {call("call_expression", field("function"))};
  d.imports = {import("import_spec", field("path"), true)};
  d.types = {"type_identifier"};
  d.type_params = {"type_parameter_list"};
  d.method_callee_kinds = {"selector_expression"};
  // In `r.GET("/users", list)` the handler is the last argument. The verbs are listed in capitals
  // and in title case because routers differ in how they spell them; `Subscribe` has an entry of
  // its own since it takes a topic.
  d.routes = {
      route("call_expression", last_argument(), {field("function")}, {"Subscribe"}, {field("arguments")}, true),
      route("call_expression", last_argument(), {field("function")},
            {"GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS", "Get", "Post", "Put", "Delete", "Patch",
             "Head", "Options", "Any", "HandleFunc", "Handle"},
            {field("arguments")}, false),
  };
  // `Get` occurs both here and among the routes. The receivers make the difference:
  // `http.Get(url)` is a request, whereas `r.Get("/users", list)` has none of the listed
  // receivers.
  d.requests = {
      request("call_expression", {field("function")}, {{}, {}, {"Publish"}, {}}, {field("arguments")}),
      request("call_expression", {field("function")},
              {{"Get", "Post", "Head", "PostForm"}, {}, {}, {"http", "client", "resty"}}, {field("arguments")}),
      request("call_expression", {field("function")}, {{"NewRequest", "NewRequestWithContext"}, {}, {}, {"http"}},
              {field("arguments")}, 0),
  };
  // A Go method can only be called through its receiver, so a bare `f()` never means a method,
  // even inside another method of the same type.
  d.bare_calls = BareCalls::NoMembers;
  d.local_scopes = {"function_declaration", "method_declaration", "func_literal"};
  // Go declares a local from the end of its statement, hence the plain binds: in `x := x()` the
  // call still means the outer x. Named results and the receiver are bound like parameters. The
  // variable of a type switch holds only within the switch.
  d.local_binds = {bind_inner("function_declaration", field("parameters")),
                   bind_inner("function_declaration", field("result")),
                   bind_inner("function_declaration", field("type_parameters")),
                   bind_inner("method_declaration", field("parameters")),
                   bind_inner("method_declaration", field("receiver")),
                   bind_inner("method_declaration", field("result")),
                   bind_inner("func_literal", field("parameters")),
                   bind_inner("func_literal", field("result")),
                   bind_inner("type_switch_statement", field("alias")),
                   bind("short_var_declaration", field("left")),
                   bind("var_spec", field("name")),
                   bind("const_spec", field("name")),
                   bind("type_spec", field("name")),
                   bind("type_alias", field("name")),
                   bind("range_clause", field("left")),
                   bind("receive_statement", field("left"))};
  return d;
}

// Application takes one argument at a time, so `f x y` is an apply node whose function is itself
// the application `f x`.
RefSpecData haskell() {
  RefSpecData d;
  d.calls = {call("apply", field("function"))};
  d.imports = {import("import", field("module"))};
  return d;
}

// The name is taken by position, as the first named child, and not through a field.
RefSpecData hcl() {
  RefSpecData d;
  d.calls = {call("function_call", first_named())};
  return d;
}

// The object sits in a field of its own, beside the method's name, so it is passed as the receiver
// and no kinds of method callee are listed.
RefSpecData java() {
  RefSpecData d;
  d.calls = {call("method_invocation", field("name"), "object")};
  d.imports = {import("import_declaration", child_of({"scoped_identifier", "identifier"}))};
  d.types = {"type_identifier"};
  // Three node kinds for three clauses: a class's `extends`, its `implements`, and the `extends`
  // of an interface.
  d.implements = {impl("superclass"), impl("super_interfaces"), impl("extends_interfaces")};
  d.type_params = {"type_parameters"};
  // The grammar reads `var` in `var x = f();` as a type name, which would otherwise pass for a
  // reference to a type called var.
  d.type_placeholders = {"var"};
  d.self_receivers = {"this"};
  // Matches annotations such as `@GetMapping("/users")`; the handler is the method declaration
  // that encloses the annotation.
  d.routes = {route("annotation", decorated({"method_declaration"}), {field("name")},
                    {"GetMapping", "PostMapping", "PutMapping", "DeleteMapping", "PatchMapping", "RequestMapping"},
                    {field("arguments")}, true)};
  d.bare_calls = BareCalls::ImplicitReceiver;
  // The scopes a type fact of a parameter or local holds in.
  d.local_scopes = {"method_declaration", "constructor_declaration", "compact_constructor_declaration",
                    "lambda_expression", "static_initializer"};
  return d;
}

// Serves JavaScript, TypeScript and TSX. The kinds for type syntax and abstract classes exist only
// in the TypeScript grammars and find nothing in a JavaScript tree.
RefSpecData js_family() {
  RefSpecData d;
  d.calls = {call("call_expression", field("function"))};
  d.imports = {import("import_statement", field("source"), true)};
  // CommonJS modules are loaded by an ordinary call, `require("x")`, next to the import statement.
  text_rules(d, TextAction::ImportFirstArg, {"require"});
  d.types = {"type_identifier"};
  d.implements = {impl("class_heritage")};
  d.type_params = {"type_parameters"};
  d.method_callee_kinds = {"member_expression"};
  d.self_receivers = {"this"};
  // The first entry covers `app.get("/users", list)`, the last one event listeners. For a
  // decorator such as `@Get("users")` the selectors are followed in turn: from the decorator to
  // its call, then to the call's function or arguments. The handler is the method that comes next
  // in the class body.
  d.routes = {
      route("call_expression", last_argument(), {field("function")},
            {"get", "post", "put", "delete", "patch", "head", "options", "all"}, {field("arguments")}, false),
      route("decorator", next_sibling({"method_definition"}), {child_of({"call_expression"}), field("function")},
            {"Get", "Post", "Put", "Delete", "Patch", "Head", "Options", "All"},
            {child_of({"call_expression"}), field("arguments")}, true),
      route("call_expression", last_argument(), {field("function")}, {"on", "once", "addListener", "subscribe"},
            {field("arguments")}, true),
  };
  // `fetch` stands without receivers because it is called bare. The verbs need them, since `get`
  // and `delete` are also methods of maps and sets. Event calls are accepted on any object.
  d.requests = {
      request("call_expression", {field("function")}, {{}, {"fetch"}, {}, {}}, {field("arguments")}),
      request("call_expression", {field("function")},
              {{"get", "post", "put", "delete", "patch", "head", "options"},
               {},
               {},
               {"axios", "http", "https", "client", "api", "ky", "got", "superagent", "agent"}},
              {field("arguments")}),
      request("call_expression", {field("function")},
              {{}, {}, {"emit", "publish", "dispatch", "trigger", "broadcast"}, {}}, {field("arguments")}),
  };
  d.bare_calls = BareCalls::NoMembers;
  // No kind of block is listed. A function expression's own name, as in `const f = function g()
  // {}`, is seen only inside it, whereas the name of a declaration belongs to the scope around it;
  // the binds below treat the two differently for that reason.
  d.local_scopes = {"function_declaration", "function_expression", "arrow_function", "method_definition",
                    "generator_function_declaration", "generator_function"};
  // Declarations hold over their whole function (blocks are read as the
  // function): functions and `var` are hoisted, and a `let`, `const` or
  // class used before its declaration is still the local one.
  d.local_binds = {bind_inner("function_declaration", field("parameters")),
                   bind_inner("function_expression", field("parameters")),
                   bind_inner("function_expression", field("name")),
                   bind_inner("arrow_function", field("parameters")),
                   bind_inner("arrow_function", field("parameter")),
                   bind_inner("method_definition", field("parameters")),
                   bind_inner("generator_function_declaration", field("parameters")),
                   bind_inner("generator_function", field("parameters")),
                   bind_inner("generator_function", field("name")),
                   bind_inner("catch_clause", field("parameter")),
                   bind_inner("for_in_statement", field("left")),
                   bind_hoisted("function_declaration", field("name")),
                   bind_hoisted("generator_function_declaration", field("name")),
                   bind_hoisted("class_declaration", field("name")),
                   bind_hoisted("abstract_class_declaration", field("name")),
                   bind_hoisted("variable_declarator", field("name"))};
  return d;
}

// `import A` and `using A` are separate node kinds, and both name their module by a child of one
// of the same three kinds.
RefSpecData julia() {
  RefSpecData d;
  d.calls = {call("call_expression", first_named())};
  d.imports = {import("import_statement", child_of({"identifier", "scoped_identifier", "import_path"})),
               import("using_statement", child_of({"identifier", "scoped_identifier", "import_path"}))};
  return d;
}

// Calls, imports and most names are selected by position or by child kind here, not by field, so a
// change in the grammar's child order or kind names would affect them.
RefSpecData kotlin() {
  RefSpecData d;
  d.calls = {call("call_expression", first_named())};
  d.imports = {import("import_header", child_of({"identifier"}))};
  d.types = {"type_identifier"};
  d.type_params = {"type_parameters"};
  d.method_callee_kinds = {"navigation_expression"};
  d.self_receivers = {"this"};
  d.bare_calls = BareCalls::ImplicitReceiver;
  d.local_scopes = {"function_declaration", "lambda_literal", "anonymous_function", "secondary_constructor",
                    "getter", "setter", "anonymous_initializer"};
  // A parameter is a node inside its function's scope, so a plain bind makes it hold from there to
  // the function's end. A loop variable and a caught exception need the inner form because they
  // must not outlast their statement. A local function's name uses the plain form, as Kotlin
  // allows its use only after the declaration.
  d.local_binds = {bind("parameter", first_named()),
                   bind("parameter_with_optional_type", first_named()),
                   bind_inner("lambda_literal", child_of({"lambda_parameters"})),
                   bind_inner("for_statement", first_named()),
                   bind_inner("catch_block", first_named()),
                   bind("when_subject", child_of({"variable_declaration"})),
                   bind("property_declaration", child_of({"variable_declaration", "multi_variable_declaration"})),
                   bind("function_declaration", child_of({"simple_identifier"})),
                   bind("class_declaration", child_of({"type_identifier"})),
                   bind("object_declaration", child_of({"type_identifier"}))};
  return d;
}

// `require` is an ordinary function in Lua, so a module import is known only by the text of the
// call.
RefSpecData lua() {
  RefSpecData d;
  d.calls = {call("function_call", field("name"))};
  text_rules(d, TextAction::ImportFirstArg, {"require"});
  d.self_receivers = {"self"};
  return d;
}

// C calls and messages are different nodes. In `[obj run]` the object is a field of its own and is
// passed as the receiver.
RefSpecData objective_c() {
  RefSpecData d;
  d.calls = {call("call_expression", field("function")), call("message_expression", field("method"), "receiver")};
  d.imports = {import("preproc_include", field("path"), true)};
  d.types = {"type_identifier"};
  d.implements = {impl("class_interface", field("superclass")), impl("class_implementation", field("superclass"))};
  d.self_receivers = {"self"};
  return d;
}

// `open M` and `include M` both bring in another module's names, so both count as imports.
RefSpecData ocaml() {
  RefSpecData d;
  d.calls = {call("application_expression", field("function"))};
  d.imports = {import("open_module", field("module")), import("include_module", field("module"))};
  return d;
}

// Applying the builtin function `import` to a path is how a file is loaded, hence a text rule and
// no import kind.
RefSpecData nix() {
  RefSpecData d;
  d.calls = {call("apply_expression", field("function"))};
  text_rules(d, TextAction::ImportFirstArg, {"import"});
  return d;
}

// Each call form has its own node kind. `$a->f()` and `$a?->f()` keep the object as the receiver,
// while `A::f()` keeps the class as the scope, since what stands before the `::` is normally a
// class and not an object.
RefSpecData php() {
  RefSpecData d;
  d.calls = {call("function_call_expression", field("function")),
             call("member_call_expression", field("name"), "object"),
             call("nullsafe_member_call_expression", field("name"), "object"),
             call("scoped_call_expression", field("name"), std::nullopt, "scope")};
  d.imports = {import("namespace_use_declaration", child_of({"namespace_name", "name"}))};
  // Besides `$this`, the words `self` and `static` refer to the current class, as in `self::f()`.
  d.self_receivers = {"$this", "self", "static"};
  d.bare_calls = BareCalls::NoMembers;
  d.package_scopes = {"namespace_definition"};
  return d;
}

// The grammar has a separate node kind for each way of writing a call, with or without brackets,
// so several entries are needed to cover plain function calls.
RefSpecData perl() {
  RefSpecData d;
  d.calls = {call("call_expression_with_bareword", child_of({"identifier"})),
             call("call_expression_with_args_with_brackets", first_named()),
             call("call_expression_with_spaced_args", first_named()),
             call("method_invocation", field("function_name"), "object")};
  // A package's name is read whole (`Foo::Bar`), as its declaration names it.
  d.imports = {import("use_no_statement", child_of({"package_name"}), true),
               import("require_statement", child_of({"package_name"}), true)};
  d.package_scopes = {"package_statement"};
  return d;
}

// Only command syntax is read as a call.
RefSpecData powershell() {
  RefSpecData d;
  d.calls = {call("command", field("command_name"))};
  return d;
}

RefSpecData python() {
  RefSpecData d;
  d.calls = {call("call", field("function"))};
  // `from a.b import c` takes c as the target and a.b as its qualifier. A plain `import a.b` has
  // no such second part, and with `as` the child is an aliased_import, so both kinds are listed.
  d.imports = {import("import_from_statement", field("name"), false, node_field("module_name")),
               import("import_statement", child_of({"dotted_name", "aliased_import"}))};
  d.implements = {impl("class_definition", field("superclasses"))};
  d.method_callee_kinds = {"attribute"};
  d.self_receivers = {"self", "cls"};
  // In `@app.get("/users")` the name is reached through the decorator's call and then its function
  // field. The decorator and the function it decorates are both children of a
  // decorated_definition, whose `definition` field leads to the handler.
  d.routes = {
      route("decorator", decorated({"decorated_definition"}, "definition"), {child_of({"call"}), field("function")},
            {"get", "post", "put", "delete", "patch", "head", "options", "route", "api_route", "websocket"},
            {child_of({"call"}), field("arguments")}, false),
      route("call", last_argument(), {field("function")}, {"path"}, {field("arguments")}, true),
      route("call", last_argument(), {field("function")}, {"subscribe", "on"}, {field("arguments")}, true),
  };
  // The receivers separate `requests.get(url)` from `d.get("key")` on a dictionary. Event names
  // are accepted on any object.
  d.requests = {
      request("call", {field("function")},
              {{"get", "post", "put", "delete", "patch", "head", "options", "request"},
               {},
               {},
               {"requests", "httpx", "client", "session", "http", "api"}},
              {field("arguments")}),
      request("call", {field("function")}, {{}, {}, {"emit", "publish", "dispatch"}, {}}, {field("arguments")}),
  };
  // A method is reached only through `self`, `cls` or another object, so a bare name never means a
  // member, not even inside the class.
  d.bare_calls = BareCalls::NoMembers;
  // Class bodies are left out on purpose of the language: names bound in one are not visible as
  // bare names in its methods. Comprehensions are scopes of their own, so their loop variables do
  // not leak into the function.
  d.local_scopes = {"function_definition", "lambda", "list_comprehension", "set_comprehension",
                    "dictionary_comprehension", "generator_expression"};
  // A name bound anywhere in a function is the function's own throughout
  // it, before the binding too.
  d.local_binds = {bind_hoisted("assignment", field("left")), bind_hoisted("augmented_assignment", field("left")),
                   bind_hoisted("for_statement", field("left")), bind_hoisted("as_pattern", field("alias")),
                   bind_hoisted("named_expression", field("name")), bind_hoisted("function_definition", field("name")),
                   bind_hoisted("class_definition", field("name")), bind_hoisted("except_clause", field("alias")),
                   bind_hoisted("case_clause", child_of({"case_pattern"})),
                   bind_hoisted("delete_statement", first_named()),
                   bind_inner("function_definition", field("parameters")),
                   bind_inner("lambda", field("parameters")),
                   bind_inner("list_comprehension", child_of({"for_in_clause"})),
                   bind_inner("set_comprehension", child_of({"for_in_clause"})),
                   bind_inner("dictionary_comprehension", child_of({"for_in_clause"})),
                   bind_inner("generator_expression", child_of({"for_in_clause"}))};
  return d;
}

// Packages are attached by ordinary calls such as `library(stats)`, so they are recognised by the
// function's name.
RefSpecData r_lang() {
  RefSpecData d;
  d.calls = {call("call", field("function"))};
  text_rules(d, TextAction::ImportFirstArg, {"library", "require", "requireNamespace"});
  return d;
}

// Even `require "x"` is a method call in Ruby, so imports are found among the calls by their text.
RefSpecData ruby() {
  RefSpecData d;
  d.calls = {call("call", field("method"), "receiver")};
  text_rules(d, TextAction::ImportFirstArg, {"require", "require_relative"});
  d.self_receivers = {"self"};
  d.bare_calls = BareCalls::ImplicitReceiver;
  // A bare word in a method is a call of self's method unless a local
  // variable holds the name: a parameter, or a name assigned, caught,
  // iterated or matched before it in the method (a block's, conservatively,
  // for the rest of the method).
  d.word_calls = {"identifier"};
  // Only methods open a scope. A `def` sees none of the locals around it, while a block shares
  // those of its method.
  d.local_scopes = {"method", "singleton_method"};
  d.local_binds = {bind_inner("method", field("parameters")),
                   bind_inner("singleton_method", field("parameters")),
                   bind_inner("lambda", field("parameters")),
                   bind("block", field("parameters")),
                   bind("do_block", field("parameters")),
                   bind("assignment", field("left")),
                   bind("operator_assignment", field("left")),
                   bind("exception_variable", first_named()),
                   bind("for", field("pattern")),
                   bind("in_clause", field("pattern"))};
  return d;
}

RefSpecData rust() {
  RefSpecData d;
  d.calls = {call("call_expression", field("function"))};
  // The argument of `use a::b::C` is the whole path, so the qualifier is read from the target and
  // not from another field.
  d.imports = {import("use_declaration", field("argument"), false, target_path())};
  d.types = {"type_identifier"};
  // Only `impl Trait for T` has a trait field; a plain `impl T` yields nothing here.
  d.implements = {impl("impl_item", field("trait"))};
  d.type_params = {"type_parameters"};
  // `Self` stands for the type at hand and `_` for an inferred one, so neither refers to a
  // declaration of that name.
  d.type_placeholders = {"Self", "_"};
  d.static_callee_kinds = {"scoped_identifier"};
  d.method_callee_kinds = {"field_expression"};
  d.self_receivers = {"self"};
  // The first entry reads `.route("/users", get(list))`, where the handler is wrapped in the
  // second argument. The other reads attributes such as `#[get("/users")]`, which stand before the
  // function as a sibling.
  d.routes = {
      route("call_expression", unwrapped_argument(1), {field("function")}, {"route"}, {field("arguments")}, false),
      route("attribute_item", next_sibling({"function_item"}),
            {child_of({"attribute"}), child_of({"identifier", "scoped_identifier"})},
            {"get", "post", "put", "delete", "patch", "head", "options", "route"},
            {child_of({"attribute"}), field("arguments")}, false),
  };
  // The receivers keep `map.get(&key)` and similar calls from being read as requests.
  d.requests = {request("call_expression", {field("function")},
                        {{"get", "post", "put", "delete", "patch", "head"}, {}, {}, {"client", "reqwest", "http_client"}},
                        {field("arguments")})};
  // Rust has no implicit receiver: inside a method, a sibling method still needs `self.` or
  // `Self::`.
  d.bare_calls = BareCalls::NoMembers;
  // A module declared as `mod a;` has its contents in a file of its own, so a file stands for a
  // module even though nothing in it says so.
  d.file_modules = true;
  // A block scopes its `let`s and items.
  d.local_scopes = {"function_item", "closure_expression", "block"};
  // Items are seen throughout their block; `let` from its end on; an `if
  // let` or `while let` over its body; a match arm's pattern over the arm.
  d.local_binds = {bind_inner("function_item", field("parameters")),
                   bind_inner("closure_expression", field("parameters")),
                   bind_inner("match_arm", field("pattern")),
                   bind_hoisted("function_item", field("name")),
                   bind_hoisted("const_item", field("name")),
                   bind_hoisted("static_item", field("name")),
                   bind_hoisted("struct_item", field("name")),
                   bind_hoisted("enum_item", field("name")),
                   bind_hoisted("union_item", field("name")),
                   bind("let_declaration", field("pattern")),
                   bind("let_condition", field("pattern")),
                   bind_inner("for_expression", field("pattern"))};
  return d;
}

RefSpecData scala() {
  RefSpecData d;
  d.calls = {call("call_expression", field("function"))};
  // Each part of the path carries the same field name, so the last one is needed: for `import
  // a.b.C` that is C.
  d.imports = {import("import_declaration", field_last("path"))};
  d.method_callee_kinds = {"field_expression"};
  d.self_receivers = {"this"};
  d.bare_calls = BareCalls::ImplicitReceiver;
  return d;
}

// The called function has no field to select, so it is taken as the first named child.
RefSpecData sql() {
  RefSpecData d;
  d.calls = {call("invocation", first_named())};
  return d;
}

RefSpecData solidity() {
  RefSpecData d;
  d.calls = {call("call_expression", first_named())};
  // Two entries for one node kind: `import {A} from "./a.sol"` gives both the imported name A and
  // the quoted file path.
  d.imports = {import("import_directive", field("import_name")), import("import_directive", field("source"), true)};
  d.bare_calls = BareCalls::ImplicitReceiver;
  return d;
}

// Methods may be called without `self.`, so a bare call has to consider the members of the
// enclosing type. `Self` is a placeholder, as in Rust.
RefSpecData swift() {
  RefSpecData d;
  d.calls = {call("call_expression", first_named())};
  d.imports = {import("import_declaration", child_of({"identifier"}))};
  d.types = {"type_identifier"};
  d.type_params = {"type_parameters"};
  d.type_placeholders = {"Self"};
  d.method_callee_kinds = {"navigation_expression"};
  d.self_receivers = {"self"};
  d.bare_calls = BareCalls::ImplicitReceiver;
  return d;
}

// Builtins such as `@import("std")` are a separate node kind, listed as a call so that the text
// rule can see it. The rule's text includes the `@` because it belongs to the builtin's name.
RefSpecData zig() {
  RefSpecData d;
  d.calls = {call("call_expression", field("function")), call("builtin_function", child_of({"builtin_identifier"}))};
  text_rules(d, TextAction::ImportFirstArg, {"@import"});
  return d;
}

// The languages in the order in which builtin_ref_spec_languages() shows them. The size is written
// out: adding an entry means raising it too, and raising it without an entry would leave a
// zero-valued element at the end. An entry for which builtin_ref_spec_data() has no case must not
// be added, as the map below is built without testing for one.
constexpr std::array<SupportLang, 32> kLanguages = {
    SupportLang::Rust,       SupportLang::Python,  SupportLang::Go,       SupportLang::JavaScript,
    SupportLang::TypeScript, SupportLang::Tsx,     SupportLang::C,        SupportLang::Cpp,
    SupportLang::Java,       SupportLang::CSharp,  SupportLang::Kotlin,   SupportLang::Swift,
    SupportLang::Ruby,       SupportLang::Php,     SupportLang::Dart,     SupportLang::Scala,
    SupportLang::Lua,        SupportLang::Bash,    SupportLang::Elixir,   SupportLang::Haskell,
    SupportLang::Solidity,   SupportLang::Nix,     SupportLang::Hcl,      SupportLang::Sql,
    SupportLang::ObjectiveC, SupportLang::Perl,    SupportLang::Zig,      SupportLang::Erlang,
    SupportLang::OCaml,      SupportLang::R,       SupportLang::Julia,    SupportLang::PowerShell,
};

using ResolvedMap = std::unordered_map<language::SgLang, ResolvedRefSpec>;

// The initialisation of a local static runs once, and threads that arrive meanwhile wait for it.
// Nothing changes the map afterwards, so pointers to its values stay valid.
const ResolvedMap& resolved_specs() {
  // Built once, by the first caller; never freed.
  static const ResolvedMap* map = [] {
    auto* m = new ResolvedMap();
    m->reserve(kLanguages.size());
    for (SupportLang l : kLanguages) {
      // Dereferenced below without a test, which holds as long as each entry of kLanguages has a
      // case in the switch.
      auto data = builtin_ref_spec_data(l);
      language::SgLang lang(l);
      // Resolving takes the language as well as the table, so C and C++ get separate results
      // although their tables are written by the same function.
      m->emplace(lang, ResolvedRefSpec::build(lang, std::make_shared<const RefSpecData>(std::move(*data))));
    }
    return m;
  }();
  return *map;
}

}  // namespace

// The span refers to a constant array with static storage, so callers may keep it.
std::span<const SupportLang> builtin_ref_spec_languages() { return kLanguages; }

// Builds the table anew on each call, so the caller may alter its copy without touching the
// resolved specs. The `default` branch means that an enum value without a case gives no value and,
// since it is covered, usually no compiler warning either.
std::optional<RefSpecData> builtin_ref_spec_data(SupportLang lang) {
  switch (lang) {
    case SupportLang::Bash: return bash();
    case SupportLang::C:
    case SupportLang::Cpp: return c_family();
    case SupportLang::Erlang: return erlang();
    case SupportLang::CSharp: return csharp();
    case SupportLang::Dart: return dart();
    case SupportLang::Elixir: return elixir();
    case SupportLang::Go: return go();
    case SupportLang::Haskell: return haskell();
    case SupportLang::Hcl: return hcl();
    case SupportLang::Java: return java();
    case SupportLang::JavaScript:
    case SupportLang::TypeScript:
    case SupportLang::Tsx: return js_family();
    case SupportLang::Julia: return julia();
    case SupportLang::Kotlin: return kotlin();
    case SupportLang::Lua: return lua();
    case SupportLang::ObjectiveC: return objective_c();
    case SupportLang::OCaml: return ocaml();
    case SupportLang::Nix: return nix();
    case SupportLang::Php: return php();
    case SupportLang::Perl: return perl();
    case SupportLang::PowerShell: return powershell();
    case SupportLang::Python: return python();
    case SupportLang::R: return r_lang();
    case SupportLang::Ruby: return ruby();
    case SupportLang::Rust: return rust();
    case SupportLang::Scala: return scala();
    case SupportLang::Sql: return sql();
    case SupportLang::Solidity: return solidity();
    case SupportLang::Swift: return swift();
    case SupportLang::Zig: return zig();
    default: return std::nullopt;
  }
}

// Returns a pointer into the lasting map, to be kept but not freed, or null when there is no
// table. A language that is not built in is turned away first, without causing the map to be
// built.
const ResolvedRefSpec* resolved_ref_spec(language::SgLang lang) {
  if (!lang.is_builtin()) return nullptr;
  const ResolvedMap& m = resolved_specs();
  auto it = m.find(lang);
  return it == m.end() ? nullptr : &it->second;
}

}  // namespace pelnar::references
