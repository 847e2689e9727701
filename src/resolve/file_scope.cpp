/*
 * Decides, from a file's language, how far its bare names reach, and tells whether a name is one
 * the language's runtime supplies. A path is first turned into a language, the language into the
 * one its code is written in, and that into a small FileScope value. Callers pass this value back
 * to is_builtin, which uses it to pick one of two constant name tables and binary-searches it.
 * Nothing here is mutable, and the order of the tables is checked while compiling.
 */
#include "resolve/file_scope.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <span>

#include "language/support_lang.h"
#include "resolve/table.h"

namespace pelnar::resolve {

namespace {

// Python 3's builtins module, the names `site` adds (`exit`, `help`, ...)
// and the dunder functions a module calls bare; sorted.
constexpr std::string_view kPythonBuiltins[] = {
    "ArithmeticError", "AssertionError", "AttributeError", "BaseException", "BaseExceptionGroup",
    "BlockingIOError", "BrokenPipeError", "BufferError", "BytesWarning", "ChildProcessError",
    "ConnectionAbortedError", "ConnectionError", "ConnectionRefusedError", "ConnectionResetError",
    "DeprecationWarning", "EOFError", "Ellipsis", "EncodingWarning", "EnvironmentError", "Exception",
    "ExceptionGroup", "False", "FileExistsError", "FileNotFoundError", "FloatingPointError", "FutureWarning",
    "GeneratorExit", "IOError", "ImportError", "ImportWarning", "IndentationError", "IndexError",
    "InterruptedError", "IsADirectoryError", "KeyError", "KeyboardInterrupt", "LookupError", "MemoryError",
    "ModuleNotFoundError", "NameError", "None", "NotADirectoryError", "NotImplemented", "NotImplementedError",
    "OSError", "OverflowError", "PendingDeprecationWarning", "PermissionError", "ProcessLookupError",
    "PythonFinalizationError", "RecursionError", "ReferenceError", "ResourceWarning", "RuntimeError",
    "RuntimeWarning", "StopAsyncIteration", "StopIteration", "SyntaxError", "SyntaxWarning", "SystemError",
    "SystemExit", "TabError", "TimeoutError", "True", "TypeError", "UnboundLocalError", "UnicodeDecodeError",
    "UnicodeEncodeError", "UnicodeError", "UnicodeTranslateError", "UnicodeWarning", "UserWarning",
    "ValueError", "Warning", "ZeroDivisionError", "__build_class__", "__import__", "abs", "aiter", "all",
    "anext", "any", "ascii", "bin", "bool", "breakpoint", "bytearray", "bytes", "callable", "chr",
    "classmethod", "compile", "complex", "copyright", "credits", "delattr", "dict", "dir", "divmod",
    "enumerate", "eval", "exec", "exit", "filter", "float", "format", "frozenset", "getattr", "globals",
    "hasattr", "hash", "help", "hex", "id", "input", "int", "isinstance", "issubclass", "iter", "len",
    "license", "list", "locals", "map", "max", "memoryview", "min", "next", "object", "oct", "open", "ord",
    "pow", "print", "property", "quit", "range", "repr", "reversed", "round", "set", "setattr", "slice",
    "sorted", "staticmethod", "str", "sum", "super", "tuple", "type", "vars", "zip",
};

// The ECMAScript global object's functions and constructors, and the
// functions the browser and Node hosts both give every module (timers,
// fetch, the URL and text codecs, ...) or one of them gives bare (`require`,
// `alert`); sorted.
constexpr std::string_view kScriptBuiltins[] = {
    "AbortController", "AggregateError", "Array", "ArrayBuffer", "Atomics", "BigInt", "BigInt64Array",
    "BigUint64Array", "Blob", "Boolean", "DataView", "Date", "Error", "EvalError", "FinalizationRegistry",
    "Float32Array", "Float64Array", "FormData", "Function", "Headers", "Int16Array", "Int32Array", "Int8Array",
    "Intl", "Iterator", "JSON", "Map", "Math", "Number", "Object", "Promise", "Proxy", "RangeError",
    "ReferenceError", "Reflect", "RegExp", "Request", "Response", "Set", "SharedArrayBuffer", "String",
    "Symbol", "SyntaxError", "TextDecoder", "TextEncoder", "TypeError", "URIError", "URL", "URLSearchParams",
    "Uint16Array", "Uint32Array", "Uint8Array", "Uint8ClampedArray", "WeakMap", "WeakRef", "WeakSet",
    "alert", "atob", "btoa", "cancelAnimationFrame", "cancelIdleCallback", "clearImmediate", "clearInterval",
    "clearTimeout", "confirm", "decodeURI", "decodeURIComponent", "encodeURI", "encodeURIComponent", "escape",
    "eval", "fetch", "getComputedStyle", "importScripts", "isFinite", "isNaN", "matchMedia", "parseFloat",
    "parseInt", "postMessage", "prompt", "queueMicrotask", "reportError", "requestAnimationFrame",
    "requestIdleCallback", "require", "setImmediate", "setInterval", "setTimeout", "structuredClone",
    "unescape",
};

// Compares each name with the one before it by strict less-than, so a repeated name fails just
// like a misplaced one; a list of no names or one name passes. The order is by character code:
// capitals, then underscore, then small letters, which is why "ZeroDivisionError" stands before
// "__build_class__" and that before "abs".
constexpr bool sorted_names(std::span<const std::string_view> names) {
  for (size_t i = 1; i < names.size(); ++i)
    if (!(names[i - 1] < names[i])) return false;
  return true;
}
// The binary search in is_builtin relies on this order and could miss names without it, so a name
// added in the wrong place stops the build.
static_assert(sorted_names(kPythonBuiltins), "sorted, each once");
static_assert(sorted_names(kScriptBuiltins), "sorted, each once");

}  // namespace

FileScope file_scope_of(std::optional<language::SupportLang> lang) {
  using language::SupportLang;
  // A page's names are its scripts'.
  lang = code_language(lang);
  // Also covers a language that code_language answered with none: the default scope marks nothing
  // and has no builtins.
  if (!lang) return {};
  switch (*lang) {
    case SupportLang::Python: return {true, FileScope::Builtins::Python};
    case SupportLang::TypeScript:
    // The third value is dotted_namespaces, set for both TypeScript forms; JavaScript below shares
    // the builtins but leaves it false.
    case SupportLang::Tsx: return {true, FileScope::Builtins::Script, true};
    case SupportLang::JavaScript: return {true, FileScope::Builtins::Script};
    // For these languages imports_only stays false, so a definition in another file remains in
    // reach, and is_builtin answers false for every name.
    default: return {};
  }
}

FileScope file_scope_of(std::string_view path) { return file_scope_of(file_language(path)); }

// The match is exact and case-sensitive: with the Python scope "print" is found and "Print" is
// not; with the script scope "print" is not found either, since only the scope's own table is
// read.
bool is_builtin(const FileScope& scope, std::string_view name) {
  switch (scope.builtins) {
    case FileScope::Builtins::Python: return std::binary_search(std::begin(kPythonBuiltins), std::end(kPythonBuiltins), name);
    case FileScope::Builtins::Script: return std::binary_search(std::begin(kScriptBuiltins), std::end(kScriptBuiltins), name);
    case FileScope::Builtins::None: return false;
  }
  // Reached only if builtins holds a value outside the three enumerators; each case above returns
  // by itself.
  return false;
}

}  // namespace pelnar::resolve
