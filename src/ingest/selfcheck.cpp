/*
 * Runs tiny sources through an extraction function and compares the item and reference counts with
 * fixed minimums, collecting the shortfalls into one error text. The built-in table can be checked
 * whole, with a single verdict kept for the process, or only for the languages a manifest
 * contains, with a verdict kept per language. Canaries of dynamic languages come from the caller
 * and are checked afresh on each call. Both caches live in one shared object under separate
 * mutexes. Only the dynamic check consults the skip variable itself; for the built-in checks that
 * is left to the caller.
 */
#include "ingest/selfcheck.h"

#include <array>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>

#include "ingest/extracted.h"
#include "language/sg_lang.h"
#include "util/env.h"

namespace pelnar::ingest::selfcheck {
namespace {

using L = language::SupportLang;

// Each language has exactly one row, which the per-language cache relies on: a second row for a
// language would be answered with the first row's verdict. Each row asks for at least one item, so
// an extraction that gives nothing fails everywhere. Rows with a reference minimum of 0, such as
// CSS or JSON, test the items alone. When adding a row, raise the array size too: with too many
// rows the table does not compile, while a size left too large adds empty rows.
constexpr std::array<CanaryRow, 49> kCanaries = {{
    {"pelnar-selfcheck/canary.rs", "use std::fmt;\npub struct Canary { x: u32 }\nfn canary() { helper(); }\n", 2, 2, L::Rust},
    {"pelnar-selfcheck/canary.py", "import os\nclass Canary:\n    pass\ndef canary():\n    helper()\n", 2, 2, L::Python},
    {"pelnar-selfcheck/canary.go", "package main\nimport \"fmt\"\ntype Canary struct{}\nfunc canary() { helper() }\n", 2, 2, L::Go},
    {"pelnar-selfcheck/canary.js", "import x from 'x';\nclass Canary {}\nfunction canary() { helper(); }\n", 2, 2, L::JavaScript},
    {"pelnar-selfcheck/canary.ts", "import { x } from 'x';\nclass Canary {}\nfunction canary(): void { helper(); }\n", 2, 2, L::TypeScript},
    {"pelnar-selfcheck/canary.tsx", "import x from 'x';\nfunction Canary() { helper(); return <div />; }\n", 1, 2, L::Tsx},
    {"pelnar-selfcheck/canary.c", "#include <stdio.h>\nstruct canary { int x; };\nvoid canary_run(void) { helper(); }\n", 2, 1, L::C},
    {"pelnar-selfcheck/canary.cpp", "#include <vector>\nclass Canary { int x; };\nvoid canary_run() { helper(); }\n", 2, 1, L::Cpp},
    {"pelnar-selfcheck/canary.java", "import java.util.List;\nclass Canary { void run() { helper(); } }\n", 1, 2, L::Java},
    {"pelnar-selfcheck/canary.cs", "using System;\nclass Canary { void Run() { Helper(); } }\n", 1, 1, L::CSharp},
    {"pelnar-selfcheck/canary.kt", "import a.B\nclass Canary\nfun canary() { helper() }\n", 2, 2, L::Kotlin},
    {"pelnar-selfcheck/canary.swift", "import Foundation\nstruct Canary {}\nfunc canary() { helper() }\n", 2, 2, L::Swift},
    {"pelnar-selfcheck/canary.rb", "require 'x'\nclass Canary\n  def run\n    helper()\n  end\nend\n", 1, 1, L::Ruby},
    {"pelnar-selfcheck/canary.php", "<?php\nuse A\\B;\nclass Canary { function run() { helper(); } }\n", 1, 2, L::Php},
    {"pelnar-selfcheck/canary.dart", "import 'x.dart';\nclass Canary {}\nvoid canary() { helper(); }\n", 2, 2, L::Dart},
    {"pelnar-selfcheck/canary.scala", "import a.b\nobject Canary { def run() = helper() }\n", 1, 2, L::Scala},
    {"pelnar-selfcheck/canary.lua", "local x = require('x')\nfunction canary() helper() end\n", 1, 2, L::Lua},
    {"pelnar-selfcheck/canary.sh", "canary() {\n  helper\n}\n", 1, 1, L::Bash},
    {"pelnar-selfcheck/canary.ex", "defmodule Canary do\n  import X\n  def run, do: helper()\nend\n", 1, 2, L::Elixir},
    {"pelnar-selfcheck/canary.hs", "import Data.List\ncanary = helper 1\n", 1, 1, L::Haskell},
    {"pelnar-selfcheck/canary.sol", "contract Canary { function run() public { helper(); } }\n", 1, 1, L::Solidity},
    {"pelnar-selfcheck/canary.nix", "{ canary = x: helper x; }\n", 1, 1, L::Nix},
    {"pelnar-selfcheck/canary.tf", "resource \"a\" \"canary\" {\n  x = helper(1)\n}\n", 1, 1, L::Hcl},
    {"pelnar-selfcheck/canary.css", "a { color: red; }\n", 1, 0, L::Css},
    {"pelnar-selfcheck/canary.html", "<html><body><div>canary</div></body></html>\n", 1, 0, L::Html},
    {"pelnar-selfcheck/canary.json", "{\"canary\": 1}\n", 1, 0, L::Json},
    {"pelnar-selfcheck/canary.md", "# Canary\n\nSome text.\n", 1, 0, L::Markdown},
    {"pelnar-selfcheck/canary.yml", "canary: 1\n", 1, 0, L::Yaml},
    {"pelnar-selfcheck/Dockerfile", "FROM alpine\nARG X=1\nENV Y=2\n", 3, 0, L::Dockerfile},
    {"pelnar-selfcheck/Makefile", "X = 1\ncanary:\n\techo $(X)\n", 2, 0, L::Make},
    {"pelnar-selfcheck/CMakeLists.txt", "function(canary)\nendfunction()\n", 1, 0, L::CMake},
    {"pelnar-selfcheck/canary.ini", "top = 1\n[canary]\nx = 2\n", 2, 0, L::Ini},
    {"pelnar-selfcheck/canary.xml", "<canary><child/></canary>\n", 1, 0, L::Xml},
    {"pelnar-selfcheck/canary.proto", "syntax = \"proto3\";\nmessage Canary { int32 x = 1; }\n", 1, 0, L::Proto},
    {"pelnar-selfcheck/canary.graphql", "type Canary { x: Int }\nenum Kind { A }\n", 2, 0, L::GraphQL},
    {"pelnar-selfcheck/canary.sql", "CREATE TABLE canary (x int);\nSELECT helper(x) FROM canary;\n", 1, 1, L::Sql},
    {"pelnar-selfcheck/canary.m", "#import <Foundation/Foundation.h>\n@interface Canary : NSObject\n@end\nvoid canary_run() { helper(); }\n", 2, 2, L::ObjectiveC},
    {"pelnar-selfcheck/canary.pl", "use strict;\nsub canary { helper(); }\n", 1, 2, L::Perl},
    {"pelnar-selfcheck/canary.zig", "const std = @import(\"std\");\nfn canary() void { helper(); }\n", 1, 2, L::Zig},
    {"pelnar-selfcheck/canary.erl", "-module(canary).\n-import(x, [y/0]).\nrun() -> helper().\n", 1, 2, L::Erlang},
    {"pelnar-selfcheck/canary.ml", "open Printf\nlet canary () = helper ()\n", 1, 2, L::OCaml},
    {"pelnar-selfcheck/canary.R", "library(x)\ncanary <- function() helper()\n", 1, 2, L::R},
    {"pelnar-selfcheck/canary.jl", "using X\nfunction canary()\n  helper()\nend\n", 1, 2, L::Julia},
    {"pelnar-selfcheck/canary.ps1", "function Invoke-Canary { Get-Helper }\n", 1, 1, L::PowerShell},
    {"pelnar-selfcheck/canary.vue", "<script>\nimport x from 'x';\nfunction canary() { helper(); }\n</script>\n", 2, 1, L::Vue},
    {"pelnar-selfcheck/canary.svelte", "<script>\nimport x from 'x';\nfunction canary() { helper(); }\n</script>\n", 2, 1, L::Svelte},
    {"pelnar-selfcheck/canary.astro", "---\nimport X from 'x';\nfunction canary() { helper(); }\n---\n<div />\n", 1, 1, L::Astro},
    {"pelnar-selfcheck/canary.jsdoc", "/** @param {string} canary */\n", 1, 0, L::JsDoc},
    {"pelnar-selfcheck/canary.toml", "x = 1\n[canary]\ny = 2\n", 2, 0, L::Toml},
}};

// The two caches are independent: a whole-table verdict does not fill the per-language map, nor
// the other way round.
struct Verdicts {
  // Held while the first verdict is computed: concurrent first callers
  // wait for that one computation.
  std::mutex verdict_mu;
  // Empty until the first computation has finished. A failure is kept just like a success, so a
  // failed check is not retried.
  std::optional<Result<Unit, std::string>> verdict;
  std::mutex mu;
  std::map<L, std::optional<std::string>> by_lang;  // none: passed
};

// The object is never deleted, so threads still running while the process exits cannot meet a
// destroyed mutex or map. The static initialisation makes the first call thread-safe.
Verdicts& verdicts() {
  static Verdicts* v = new Verdicts();  // lives for the process
  return *v;
}

}  // namespace

std::span<const CanaryRow> canaries() { return kCanaries; }

// The returned function holds `env` by reference, so it must not outlive the environment. A
// product that could not be made becomes none rather than zero counts, which lets the dynamic
// check tell the two cases apart.
Extract extraction_of(const outline::OutlineExtractor& env) {
  return [&env](std::string_view path, std::string_view source) -> std::optional<CanaryCounts> {
    auto p = extract_product(env, path, source);
    if (!p) return std::nullopt;
    return CanaryCounts{p->items.size(), p->refs.size()};
  };
}

// An extraction that yields none leaves both counts at 0 and is reported like any other shortfall.
// Reaching a minimum exactly passes. With minimums 2 and 2, counts of 1 item and 2 references
// fail, and the line reads "(items 1, expected ≥2; refs 2, expected ≥2)" after the language name;
// both counts are given even if only one is short.
std::optional<std::string> check_canary(const Extract& extract, const CanaryRow& row) {
  CanaryCounts c;
  if (auto got = extract(row.path, row.source)) c = *got;
  if (c.items < row.min_items || c.refs < row.min_refs) {
    return std::string(language::display_name(row.lang)) + " (items " + std::to_string(c.items) +
           ", expected \u2265" + std::to_string(row.min_items) + "; refs " + std::to_string(c.refs) +
           ", expected \u2265" + std::to_string(row.min_refs) + ")";
  }
  return std::nullopt;
}

Result<Unit, std::string> failure_message(const std::vector<std::string>& lines) {
  if (lines.empty()) return Unit{};
  // One line stands for one language, so the number of lines is the number of languages: two lines
  // give "2 languages", joined by "; ".
  std::string count = lines.size() == 1 ? "1 language" : std::to_string(lines.size()) + " languages";
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) joined += "; ";
    joined += lines[i];
  }
  return Err("extraction self-check failed for " + count + ": " + joined +
             ". This binary's compiled-in grammars, outline rules, and reference specs are inconsistent "
             "(a stale or mid-refactor build?) \u2014 indexing with it would silently produce an incomplete "
             "knowledge graph. Rebuild from a clean tree. PELNAR_NO_SELFCHECK=1 bypasses this check (unsafe; "
             "the damage it prevents is silent).");
}

// Does not stop at the first failure, so the message names each failing language at once. Nothing
// is cached here.
Result<Unit, std::string> verify_extraction(const Extract& extract) {
  std::vector<std::string> lines;
  for (const CanaryRow& row : kCanaries)
    if (auto l = check_canary(extract, row)) lines.push_back(std::move(*l));
  return failure_message(lines);
}

// The lock is held across the whole computation, so `extract` must not call back into this
// function: the mutex is not recursive. If `extract` throws, the verdict stays empty and the next
// caller computes it again. The result is returned as a copy made under the lock.
Result<Unit, std::string> verify_default_extraction(const Extract& extract) {
  Verdicts& v = verdicts();
  std::lock_guard lk(v.verdict_mu);
  if (!v.verdict) v.verdict = verify_extraction(extract);
  return *v.verdict;
}

// Work is limited to the languages present, so a manifest without built-in languages succeeds
// without extracting anything. The cache is keyed by language alone: a verdict found with one
// `extract` also answers later calls that pass another.
Result<Unit, std::string> verify_extraction_for_manifest(const Extract& extract, const Manifest& manifest) {
  std::set<L> present;
  for (const FileStat& f : manifest.files) {
    auto lang = language::SgLang::from_path(f.path);
    if (lang && lang->is_builtin()) present.insert(lang->builtin());
    // A path may have a second reading as another language; its canary has to pass as well, since
    // the file may be extracted either way.
    if (auto other = language::SgLang::other_reading(f.path); other && other->is_builtin())
      present.insert(other->builtin());
  }
  Verdicts& v = verdicts();
  std::vector<std::string> lines;
  for (const CanaryRow& row : kCanaries) {
    if (!present.count(row.lang)) continue;
    // Two levels of optional: the outer one is empty when the language has no verdict yet, the
    // inner one is empty when its canary passed. Testing only the inner one would confuse "passed"
    // with "not checked".
    std::optional<std::optional<std::string>> cached;
    {
      std::lock_guard lk(v.mu);
      auto it = v.by_lang.find(row.lang);
      if (it != v.by_lang.end()) cached = it->second;
    }
    if (!cached) {
      // The canary is extracted without the lock, so a slow extraction does not hold up callers
      // asking about other languages. Two threads may therefore check the same language at the
      // same time; the later one overwrites the entry.
      std::optional<std::string> fresh = check_canary(extract, row);
      std::lock_guard lk(v.mu);
      v.by_lang[row.lang] = fresh;
      cached = std::move(fresh);
    }
    if (*cached) lines.push_back(**cached);
  }
  return failure_message(lines);
}

// The empty list is tested before the skip variable, so the warning appears only when there was
// something to skip. Unlike the built-in checks, this returns at the first failing canary and
// keeps no verdict.
Result<Unit, std::string> verify_env_extraction(const Extract& extract,
                                                const std::vector<outline::DynamicLangCanary>& list) {
  if (list.empty()) return Unit{};
  if (skip_requested()) {
    std::string_view w = env_skip_warning();
    std::fwrite(w.data(), 1, w.size(), stderr);
    return Unit{};
  }
  for (const auto& c : list) {
    auto got = extract(c.path, c.source);
    // Handled apart from the counts, so a canary whose minimums are both 0 still fails when its
    // language cannot be extracted at all.
    if (!got) {
      return Err("extraction self-check failed for dynamic language '" + c.language + "': canary '" + c.path +
                 "' produced no product \u2014 the language is not extractable in this environment (missing "
                 "rules/spec, or the extension is not registered)");
    }
    if (got->items < c.min_items) {
      return Err("extraction self-check failed for dynamic language '" + c.language + "': canary '" + c.path +
                 "' yielded " + std::to_string(got->items) + " outline item(s), expected at least " +
                 std::to_string(c.min_items) + " \u2014 grammar/rules mismatch");
    }
    if (got->refs < c.min_refs) {
      return Err("extraction self-check failed for dynamic language '" + c.language + "': canary '" + c.path +
                 "' yielded " + std::to_string(got->refs) + " reference(s), expected at least " +
                 std::to_string(c.min_refs) + " \u2014 ref spec mismatch");
    }
  }
  return Unit{};
}

// Reads the variable on each call. Unset, empty, "0" or "true" all leave the check on.
bool skip_requested() {
  auto v = env::get("PELNAR_NO_SELFCHECK");
  return v && *v == "1";
}

std::string_view skip_warning() {
  return "warning: PELNAR_NO_SELFCHECK=1 \u2014 skipping the extraction self-check; a broken binary will index "
         "silently\n";
}

std::string_view env_skip_warning() {
  return "warning: PELNAR_NO_SELFCHECK=1 \u2014 skipping the dynamic-language extraction self-check; a broken "
         "grammar or spec will index silently\n";
}

namespace testing {
// Takes the two mutexes one after the other, never together, so no lock order arises between them.
// Because a first verdict is computed under its mutex, the reset waits for a computation in
// progress and then discards its result.
void reset_verdicts() {
  Verdicts& v = verdicts();
  {
    std::lock_guard lk(v.verdict_mu);
    v.verdict.reset();
  }
  std::lock_guard lk(v.mu);
  v.by_lang.clear();
}
}  // namespace testing

}  // namespace pelnar::ingest::selfcheck
