// Imports that name a whole module of the tree: the file a relative script
// specifier names, the folder a Go import path names (through the go.mod
// above the importing file), the file of a Python module; and the module
// bindings they give a file's local names (`import n as nn`, `const m =
// require("./m")`, `import u "example.com/m/util"`).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "resolve/intern.h"
#include "resolve/reference.h"
#include "resolve/table.h"

namespace pelnar::resolve {

// Whether the file at `path` holds script code: a JavaScript or TypeScript
// file, or a page whose scripts are (code_language).
bool is_script_path(std::string_view path);
bool is_go_path(std::string_view path);
bool is_python_path(std::string_view path);

// A specifier relative to the importing file ("./b", "../lib/x").
bool is_relative_specifier(std::string_view specifier);

// The file a relative specifier names from the script at `from`: the path
// as written, with a script extension added, or the index file of the
// folder it names. None when no such file is in the table.
std::optional<NameId> script_module_file(const Interner& interner, const SymbolTable& table, std::string_view from,
                                         std::string_view specifier, std::string& buffer);

// The file of the Python module `dotted` names in an import of the file at
// `from`: with leading dots, relative (one dot the importing file's
// package, each further dot the folder above); without, absolute: under the
// nearest folder at or above the importing file's that is no package (has
// no __init__) and holds the module, else under the nearest that holds it,
// never the importing file itself.
// A package is its __init__ file, found before a module file of its name.
// None when no such file is in the table.
std::optional<NameId> python_module_file(const Interner& interner, const SymbolTable& table, std::string_view from,
                                         std::string_view dotted, std::string& buffer);

// The text before the last "/" ("" when none).
std::string_view folder_of(std::string_view path);

// Replaces the table's module bindings with those the imports establish:
// (importing file, local name) to the module's file, or for Go to the
// package's folder. Reads the go.mod files above the Go files' folders.
// Run after seed_import_bindings: a Python `from a import b` binds b as a
// module only where b is no definition of a, and a name a script imports
// that bound no definition is kept as unbound.
void seed_module_bindings(Interner& interner, SymbolTable& table, std::span<const Reference> imports);

// Whether a reference is a Python star import (`from m import *`: the
// name "*", the module its qualifier).
bool is_python_star_import(const Interner& interner, const Reference& r);

// Replaces the table's star imports with those of the imports, in their
// order: each Python file's modules, 0 for one outside the tree.
void seed_star_imports(const Interner& interner, SymbolTable& table, std::span<const Reference> imports);

}  // namespace pelnar::resolve
