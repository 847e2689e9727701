// TypeScript's own answer for call sites, for bench/js_certain_edges.py.
//
//   node js_certain_edges_checker.cjs TYPESCRIPT_DIR < request.json > answers.json
//
// The request: {"root": folder, "files": [paths below it], "calls": [{"file", "span": [byte start, byte end]}]}.
// One language service is made over every file (JavaScript read as well, the DOM and the newest ECMAScript
// library in scope, node module resolution, file names case-sensitive as the file system is); for each call the
// call expression at the span is found, and go-to-definition is asked at its callee's name (the property of
// `a.b()`, the innermost callee of `f()()`). The answer, one per call, in order:
// {"call": text, "defs": [...], "chain": [...]}, or {"error": why} where no call with a named callee stands at the
// span. `defs` are go-to-definition's answers, `chain` the declarations the name passes through on its way there:
// the symbol the name binds where it stands (a local `const x = require(...)`, an import), then, hop by hop, what an
// import alias, a shorthand property (`module.exports = { f }`) or a variable or property initialised by a name
// stands for. Each is {"file", "line", "kind", "name", "container"}, the file absolute and the line 1-based.
"use strict";
const fs = require("fs");
const path = require("path");

const ts = require(process.argv[2]);
const request = JSON.parse(fs.readFileSync(0, "utf8"));
const root = path.resolve(request.root);
const files = request.files.map((f) => path.join(root, f));

const options = {
  allowJs: true,
  checkJs: false,
  noEmit: true,
  target: ts.ScriptTarget.ESNext,
  module: ts.ModuleKind.CommonJS,
  moduleResolution: ts.ModuleResolutionKind.Node10,
  jsx: ts.JsxEmit.Preserve,
  lib: ["lib.esnext.d.ts", "lib.dom.d.ts"],
  types: [],
  skipLibCheck: true,
  allowNonTsExtensions: true,
};

const texts = new Map();
function read(f) {
  if (!texts.has(f)) texts.set(f, fs.existsSync(f) ? fs.readFileSync(f, "utf8") : undefined);
  return texts.get(f);
}

const host = {
  getScriptFileNames: () => files,
  getScriptVersion: () => "1",
  getScriptSnapshot: (f) => {
    const text = read(f);
    return text === undefined ? undefined : ts.ScriptSnapshot.fromString(text);
  },
  getCurrentDirectory: () => root,
  // Without it the service takes file names as case-blind and caches folder probes that way: a miss for
  // `internal/Observable/` (probed for `../Observable`) then hides `internal/observable/` and every import into it.
  useCaseSensitiveFileNames: () => ts.sys.useCaseSensitiveFileNames,
  getCompilationSettings: () => options,
  getDefaultLibFileName: (o) => ts.getDefaultLibFilePath(o),
  fileExists: (f) => read(f) !== undefined,
  readFile: (f) => read(f),
  readDirectory: ts.sys.readDirectory,
  directoryExists: ts.sys.directoryExists,
  getDirectories: ts.sys.getDirectories,
};
const service = ts.createLanguageService(host, ts.createDocumentRegistry());
const program = service.getProgram();
const checker = program.getTypeChecker();

// Byte offsets of a file's UTF-8 text as UTF-16 offsets of the text TypeScript reads.
const offsets = new Map();
function charOffset(file, text, byte) {
  if (!offsets.has(file)) {
    const buf = Buffer.from(text, "utf8");
    if (buf.length === text.length) {
      offsets.set(file, null);
    } else {
      const map = new Int32Array(buf.length + 1);
      let b = 0;
      for (let i = 0; i < text.length; i++) {
        const cp = text.codePointAt(i);
        const n = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
        for (let k = 0; k < n; k++) map[b + k] = i;
        b += n;
        if (cp >= 0x10000) i++;
      }
      map[b] = text.length;
      offsets.set(file, map);
    }
  }
  const map = offsets.get(file);
  return map === null ? byte : map[Math.min(byte, map.length - 1)];
}

// Every call expression of a file by its start, the first one starting there kept per end.
const callsOf = new Map();
function calls(sf) {
  if (!callsOf.has(sf.fileName)) {
    const found = new Map();
    const visit = (n) => {
      if (ts.isCallExpression(n)) {
        const key = n.getStart(sf);
        if (!found.has(key)) found.set(key, []);
        found.get(key).push(n);
      }
      ts.forEachChild(n, visit);
    };
    visit(sf);
    callsOf.set(sf.fileName, found);
  }
  return callsOf.get(sf.fileName);
}

// The name a call's callee is written with; for a call of what another call returns (`f()(x)`), the innermost
// call's, as the index reads such a call as one site of `f`.
function calleeName(call) {
  let e = call.expression;
  while (ts.isParenthesizedExpression(e) || ts.isNonNullExpression(e) || ts.isCallExpression(e)) e = e.expression;
  if (ts.isIdentifier(e) || e.kind === ts.SyntaxKind.SuperKeyword) return e;
  if (ts.isPropertyAccessExpression(e)) return e.name;
  if (ts.isElementAccessExpression(e) && ts.isStringLiteralLike(e.argumentExpression)) return e.argumentExpression;
  return undefined;
}

function place(decl, kind) {
  const sf = decl.getSourceFile();
  const at = decl.name && !ts.isComputedPropertyName(decl.name) ? decl.name : decl;
  const line = sf.getLineAndCharacterOfPosition(at.getStart(sf)).line + 1;
  return { file: path.resolve(sf.fileName), line, kind, name: at.getText(sf).slice(0, 60), container: "" };
}

function unwrap(e) {
  while (e && (ts.isParenthesizedExpression(e) || ts.isAsExpression(e) || ts.isNonNullExpression(e))) e = e.expression;
  return e;
}

// The declarations the name passes through, at most six hops from where it stands.
function chainOf(name) {
  const out = [];
  const seen = new Set();
  let frontier = [checker.getSymbolAtLocation(name)];
  for (let hop = 0; hop < 6 && frontier.length; hop++) {
    const next = [];
    for (const sym of frontier) {
      if (!sym || seen.has(sym)) continue;
      seen.add(sym);
      if (sym.flags & ts.SymbolFlags.Alias) {
        try {
          next.push(checker.getImmediateAliasedSymbol ? checker.getImmediateAliasedSymbol(sym) : checker.getAliasedSymbol(sym));
        } catch (x) {
          // an alias the checker cannot follow ends the chain there
        }
      }
      for (const decl of sym.declarations || []) {
        out.push(place(decl, hop === 0 ? "binding" : "hop"));
        if (ts.isShorthandPropertyAssignment(decl)) next.push(checker.getShorthandAssignmentValueSymbol(decl));
        if ((ts.isVariableDeclaration(decl) || ts.isPropertyAssignment(decl)) && decl.initializer) {
          const init = unwrap(decl.initializer);
          if (ts.isIdentifier(init)) next.push(checker.getSymbolAtLocation(init));
          else if (ts.isPropertyAccessExpression(init)) next.push(checker.getSymbolAtLocation(init.name));
        }
      }
    }
    frontier = next;
  }
  return out;
}

const answers = [];
for (const q of request.calls) {
  const file = path.join(root, q.file);
  const sf = program.getSourceFile(file);
  if (!sf) {
    answers.push({ error: "file not in the program" });
    continue;
  }
  const a = charOffset(file, sf.text, q.span[0]);
  const b = charOffset(file, sf.text, q.span[1]);
  const at = calls(sf).get(a) || [];
  const call = at.find((c) => c.end === b) || at[0];
  const name = call && calleeName(call);
  if (!name) {
    answers.push({ error: "no call with a named callee at this span" });
    continue;
  }
  let defs = [];
  try {
    defs = service.getDefinitionAtPosition(file, name.getStart(sf)) || [];
  } catch (x) {
    answers.push({ error: `the checker raised ${x.name}` });
    continue;
  }
  const text = call.getText(sf).replace(/\s+/g, " ").slice(0, 70);
  let chain = [];
  try {
    chain = chainOf(name);
  } catch (x) {
    // the go-to-definition answer stands alone
  }
  answers.push({
    call: text,
    chain,
    defs: defs.map((d) => {
      const dsf = program.getSourceFile(d.fileName);
      const line = dsf ? dsf.getLineAndCharacterOfPosition(d.textSpan.start).line + 1 : 0;
      return { file: path.resolve(d.fileName), line, kind: d.kind, name: d.name, container: d.containerName || "" };
    }),
  });
}
process.stdout.write(JSON.stringify(answers));
