// Checks the index's certain call edges in Go code against go/types.
//
// Reads the edges run.py lists (one per call site: the call's byte span, the
// edge's grade and reason, its target's file and byte span), type-checks
// every package of the tree that holds a call (its tests with it, and its
// external test package apart), and asks go/types what each call's callee
// is: the function, method, type or variable its name denotes. Each edge is
//
//	agree    the callee is declared inside the edge's target (same file,
//	         the target's span holds the callee's name)
//	outside  the callee is declared outside the indexed files (a builtin,
//	         another package of the standard library or a module)
//	other    the callee is declared elsewhere in the indexed files
//	unknown  the call was not found, its file is not built here (build
//	         constraints), or it has no named callee (a call of a call's
//	         result, of a function literal)
//
// precision = agree / (agree + outside + other), per (grade, reason), with a
// Wilson 95% interval. Every edge is checked, none sampled.
//
// Usage:
//
//	go run . -tree DIR -edges EDGES.json [-importpath PREFIX] [-examples N] [-out F] [-compare F]
//
// DIR is the tree the index was built from (the edges name files relative
// to it); PREFIX is the import path of DIR (empty for GOROOT/src, the
// module's path for a module's root).
package main

import (
	"encoding/json"
	"flag"
	"fmt"
	"go/ast"
	"go/build"
	"go/importer"
	"go/parser"
	"go/token"
	"go/types"
	"math"
	"os"
	"path/filepath"
	"sort"
	"strings"
)

type target struct {
	File string `json:"file"`
	Name string `json:"name"`
	Kind string `json:"kind"`
	Span [2]int `json:"span"`
}

type edge struct {
	Grade   string `json:"grade"`
	Reason  string `json:"reason"`
	File    string `json:"file"`
	Span    [2]int `json:"span"`
	Line    int    `json:"line"`
	Target  target `json:"target"`
	Verdict string `json:"verdict,omitempty"`
	Callee  string `json:"callee,omitempty"`
	Call    string `json:"call,omitempty"`
}

type input struct {
	Files []string `json:"files"`
	Edges []edge   `json:"edges"`
}

var verdicts = []string{"agree", "outside", "other", "unknown"}

// A checked package: its files by path relative to the tree, with the type
// information of the package they were checked in.
type checked struct {
	files map[string]*ast.File
	info  *types.Info
}

func main() {
	tree := flag.String("tree", "", "the tree the index was built from")
	edgesPath := flag.String("edges", "", "the edges run.py listed (JSON)")
	importPrefix := flag.String("importpath", "", "the import path of the tree's root")
	examples := flag.Int("examples", 10, "contradictions printed per group")
	out := flag.String("out", "", "write the figures and every edge that does not agree here (JSON)")
	compare := flag.String("compare", "", "an earlier run's -out file: print the groups that got worse")
	flag.Parse()
	if *tree == "" || *edgesPath == "" {
		flag.Usage()
		os.Exit(2)
	}
	raw, err := os.ReadFile(*edgesPath)
	if err != nil {
		fail(err)
	}
	var in input
	if err := json.Unmarshal(raw, &in); err != nil {
		fail(err)
	}
	indexed := map[string]bool{}
	for _, f := range in.Files {
		indexed[filepath.ToSlash(f)] = true
	}
	root, err := filepath.Abs(*tree)
	if err != nil {
		fail(err)
	}
	// Packages outside the tree are found as from its root (a module's
	// requirements are its go.mod's).
	if err := os.Chdir(root); err != nil {
		fail(err)
	}
	c := newChecker(root, *importPrefix)
	dirs := map[string]bool{}
	for _, e := range in.Edges {
		dirs[filepath.Dir(e.File)] = true
	}
	sorted := make([]string, 0, len(dirs))
	for d := range dirs {
		sorted = append(sorted, d)
	}
	sort.Strings(sorted)
	for _, d := range sorted {
		c.checkDir(d)
	}
	for i := range in.Edges {
		c.judge(&in.Edges[i], indexed)
	}
	report(in.Edges, *examples, *out, *compare)
}

func fail(err error) {
	fmt.Fprintln(os.Stderr, "error:", err)
	os.Exit(1)
}

type checker struct {
	root, prefix string
	fset         *token.FileSet
	ctx          build.Context
	std          types.ImporterFrom
	// Every file checked, by path relative to the root.
	byFile map[string]*checked
	// The source of each file read, for the call's text.
	src map[string][]byte
}

func newChecker(root, prefix string) *checker {
	ctx := build.Default
	ctx.CgoEnabled = false
	fset := token.NewFileSet()
	return &checker{
		root: root, prefix: prefix, fset: fset, ctx: ctx,
		std:    importer.ForCompiler(fset, "source", nil).(types.ImporterFrom),
		byFile: map[string]*checked{},
		src:    map[string][]byte{},
	}
}

func (c *checker) importPath(rel string) string {
	rel = filepath.ToSlash(rel)
	if rel == "." {
		return c.prefix
	}
	if c.prefix == "" {
		return rel
	}
	return c.prefix + "/" + rel
}

func (c *checker) parse(dir string, names []string) []*ast.File {
	var files []*ast.File
	for _, n := range names {
		abs := filepath.Join(dir, n)
		src, err := os.ReadFile(abs)
		if err != nil {
			continue
		}
		f, err := parser.ParseFile(c.fset, abs, src, parser.SkipObjectResolution)
		if f == nil {
			fmt.Fprintln(os.Stderr, "parse:", err)
			continue
		}
		rel, _ := filepath.Rel(c.root, abs)
		c.src[filepath.ToSlash(rel)] = src
		files = append(files, f)
	}
	return files
}

func newInfo() *types.Info {
	return &types.Info{
		Uses:       map[*ast.Ident]types.Object{},
		Defs:       map[*ast.Ident]types.Object{},
		Selections: map[*ast.SelectorExpr]*types.Selection{},
		Types:      map[ast.Expr]types.TypeAndValue{},
		Instances:  map[*ast.Ident]types.Instance{},
	}
}

// Type-checks the package in `rel` with its in-package tests, then its
// external test package; type errors are tolerated (the information of
// what checked is kept). The external test package imports the package as
// everything else does, without its tests (as one version of each package
// is all the importer holds): a name only an in-package test file declares
// for it (export_test.go) is left unknown.
func (c *checker) checkDir(rel string) {
	dir := filepath.Join(c.root, rel)
	bp, err := c.ctx.ImportDir(dir, build.ImportComment)
	if err != nil && bp == nil {
		fmt.Fprintln(os.Stderr, "skip", rel+":", err)
		return
	}
	path := c.importPath(rel)
	errors := 0
	conf := types.Config{Importer: c.std, FakeImportC: true,
		Error: func(err error) {
			errors++
			if os.Getenv("GOCHECK_ERRORS") != "" {
				fmt.Fprintln(os.Stderr, err)
			}
		}}
	names := append(append([]string{}, bp.GoFiles...), bp.TestGoFiles...)
	if len(names) > 0 {
		files := c.parse(dir, names)
		info := newInfo()
		conf.Check(path, c.fset, files, info)
		c.note(files, info)
	}
	if len(bp.XTestGoFiles) > 0 {
		files := c.parse(dir, bp.XTestGoFiles)
		info := newInfo()
		conf.Check(path+"_test", c.fset, files, info)
		c.note(files, info)
	}
	if errors > 0 {
		fmt.Fprintf(os.Stderr, "%s: %d type errors (checked on)\n", rel, errors)
	}
}

func (c *checker) note(files []*ast.File, info *types.Info) {
	ck := &checked{files: map[string]*ast.File{}, info: info}
	for _, f := range files {
		rel, _ := filepath.Rel(c.root, c.fset.Position(f.Pos()).Filename)
		rel = filepath.ToSlash(rel)
		ck.files[rel] = f
		c.byFile[rel] = ck
	}
}

// The call expression whose span is [start, end) in file f, or the first
// one starting at `start`.
func findCall(fset *token.FileSet, f *ast.File, start, end int) *ast.CallExpr {
	var exact, first *ast.CallExpr
	ast.Inspect(f, func(n ast.Node) bool {
		if exact != nil || n == nil {
			return false
		}
		if fset.Position(n.End()).Offset < start || fset.Position(n.Pos()).Offset > start {
			return false
		}
		if call, ok := n.(*ast.CallExpr); ok {
			s, e := fset.Position(call.Pos()).Offset, fset.Position(call.End()).Offset
			if s == start && e == end {
				exact = call
				return false
			}
			if s == start && first == nil {
				first = call
			}
		}
		return true
	})
	if exact != nil {
		return exact
	}
	return first
}

// The object a call's callee names: a function, method, type (a
// conversion), builtin or variable of function type; nil when it names none.
func callee(info *types.Info, call *ast.CallExpr) types.Object {
	fun := ast.Unparen(call.Fun)
	switch f := fun.(type) {
	case *ast.IndexExpr:
		fun = ast.Unparen(f.X)
	case *ast.IndexListExpr:
		fun = ast.Unparen(f.X)
	}
	var obj types.Object
	switch f := fun.(type) {
	case *ast.Ident:
		obj = info.Uses[f]
	case *ast.SelectorExpr:
		if sel, ok := info.Selections[f]; ok {
			obj = sel.Obj()
		} else {
			obj = info.Uses[f.Sel]
		}
	}
	if fn, ok := obj.(*types.Func); ok {
		obj = fn.Origin()
	}
	return obj
}

func (c *checker) describe(obj types.Object) string {
	pos := c.fset.Position(obj.Pos())
	where := "builtin"
	if pos.IsValid() {
		where = pos.Filename
		if rel, err := filepath.Rel(c.root, pos.Filename); err == nil && !strings.HasPrefix(rel, "..") {
			where = filepath.ToSlash(rel)
		}
		where = fmt.Sprintf("%s:%d", where, pos.Line)
	}
	kind := strings.ToLower(strings.TrimPrefix(fmt.Sprintf("%T", obj), "*types."))
	name := obj.Name()
	if fn, ok := obj.(*types.Func); ok {
		name = fn.FullName()
	}
	return fmt.Sprintf("%s %s %s", where, kind, name)
}

func (c *checker) judge(e *edge, indexed map[string]bool) {
	e.Verdict = "unknown"
	ck := c.byFile[filepath.ToSlash(e.File)]
	if ck == nil {
		e.Callee = "file not checked (build constraints)"
		return
	}
	f := ck.files[filepath.ToSlash(e.File)]
	call := findCall(c.fset, f, e.Span[0], e.Span[1])
	if call == nil {
		e.Callee = "no call at this span"
		return
	}
	if src := c.src[filepath.ToSlash(e.File)]; src != nil {
		s, t := c.fset.Position(call.Pos()).Offset, c.fset.Position(call.End()).Offset
		if t > s+70 {
			t = s + 70
		}
		e.Call = strings.Join(strings.Fields(string(src[s:t])), " ")
	}
	obj := callee(ck.info, call)
	if obj == nil {
		e.Callee = "no named callee"
		return
	}
	e.Callee = c.describe(obj)
	pos := c.fset.Position(obj.Pos())
	if !pos.IsValid() {
		e.Verdict = "outside"
		return
	}
	rel, err := filepath.Rel(c.root, pos.Filename)
	rel = filepath.ToSlash(rel)
	if err != nil || strings.HasPrefix(rel, "..") || !indexed[rel] {
		e.Verdict = "outside"
		return
	}
	if rel == filepath.ToSlash(e.Target.File) && e.Target.Span[0] <= pos.Offset && pos.Offset < e.Target.Span[1] {
		e.Verdict = "agree"
		return
	}
	e.Verdict = "other"
}

func wilson(k, n int) (float64, float64, float64) {
	if n == 0 {
		return 0, 0, 1
	}
	const z = 1.96
	p := float64(k) / float64(n)
	nf := float64(n)
	centre := (p + z*z/(2*nf)) / (1 + z*z/nf)
	half := z * math.Sqrt(p*(1-p)/nf+z*z/(4*nf*nf)) / (1 + z*z/nf)
	return p, math.Max(0, centre-half), math.Min(1, centre+half)
}

type figure struct {
	Edges     int     `json:"edges"`
	Agree     int     `json:"agree"`
	Outside   int     `json:"outside"`
	Other     int     `json:"other"`
	Unknown   int     `json:"unknown"`
	Precision float64 `json:"precision"`
	Low       float64 `json:"low"`
	High      float64 `json:"high"`
}

func report(edges []edge, examples int, out, compare string) {
	groups := map[string][]*edge{}
	for i := range edges {
		k := edges[i].Grade + " " + edges[i].Reason
		groups[k] = append(groups[k], &edges[i])
	}
	keys := make([]string, 0, len(groups))
	for k := range groups {
		keys = append(keys, k)
	}
	sort.Slice(keys, func(i, j int) bool {
		if len(groups[keys[i]]) != len(groups[keys[j]]) {
			return len(groups[keys[i]]) > len(groups[keys[j]])
		}
		return keys[i] < keys[j]
	})
	figures := map[string]figure{}
	fmt.Printf("%d certain call edges\n\n%-36s%8s", len(edges), "grade reason", "edges")
	for _, v := range verdicts {
		fmt.Printf("%9s", v)
	}
	fmt.Println("   precision (95% interval)")
	for _, k := range keys {
		count := map[string]int{}
		for _, e := range groups[k] {
			count[e.Verdict]++
		}
		judged := count["agree"] + count["outside"] + count["other"]
		p, lo, hi := wilson(count["agree"], judged)
		figures[k] = figure{len(groups[k]), count["agree"], count["outside"], count["other"], count["unknown"],
			round(p), round(lo), round(hi)}
		fmt.Printf("%-36s%8d", k, len(groups[k]))
		for _, v := range verdicts {
			fmt.Printf("%9d", count[v])
		}
		if judged > 0 {
			fmt.Printf("   %6.1f%% (%.1f-%.1f)\n", 100*p, 100*lo, 100*hi)
		} else {
			fmt.Println("   -")
		}
	}
	var disagreeing []*edge
	for _, k := range keys {
		var bad []*edge
		for _, e := range groups[k] {
			if e.Verdict == "outside" || e.Verdict == "other" {
				bad = append(bad, e)
			}
			if e.Verdict != "agree" {
				disagreeing = append(disagreeing, e)
			}
		}
		if len(bad) == 0 {
			continue
		}
		fmt.Printf("\n%s: %d contradictions, for example\n", k, len(bad))
		for i, e := range bad {
			if i == examples {
				break
			}
			fmt.Printf("  %s:%d %s\n      index: %s %s %s   go/types (%s): %s\n", e.File, e.Line, e.Call,
				e.Target.File, e.Target.Kind, e.Target.Name, e.Verdict, e.Callee)
		}
	}
	if out != "" {
		data, err := json.MarshalIndent(map[string]any{"groups": figures, "not_agreeing": disagreeing}, "", " ")
		if err == nil {
			err = os.WriteFile(out, data, 0o644)
		}
		if err != nil {
			fail(err)
		}
	}
	if compare != "" {
		raw, err := os.ReadFile(compare)
		if err != nil {
			fail(err)
		}
		var old struct {
			Groups map[string]figure `json:"groups"`
		}
		if err := json.Unmarshal(raw, &old); err != nil {
			fail(err)
		}
		worse := 0
		fmt.Println("\ncompared with", compare)
		for _, k := range keys {
			n := figures[k]
			o, ok := old.Groups[k]
			if !ok {
				fmt.Printf("  new group %s: %d edges, precision %.1f%%\n", k, n.Edges, 100*n.Precision)
				continue
			}
			fmt.Printf("  %s: edges %d -> %d, precision %s -> %s, contradictions %d -> %d\n", k, o.Edges, n.Edges,
				percent(o), percent(n), o.Outside+o.Other, n.Outside+n.Other)
			if n.judged() > 0 && o.judged() > 0 && n.Precision < o.Low {
				worse++
			}
		}
		for k, o := range old.Groups {
			if _, ok := figures[k]; !ok {
				fmt.Printf("  group gone %s: was %d edges\n", k, o.Edges)
			}
		}
		fmt.Printf("%d groups worse\n", worse)
		if worse > 0 {
			os.Exit(1)
		}
	}
}

func round(x float64) float64 { return math.Round(x*10000) / 10000 }

func (f figure) judged() int { return f.Agree + f.Outside + f.Other }

func percent(f figure) string {
	if f.judged() == 0 {
		return "-"
	}
	return fmt.Sprintf("%.1f%%", 100*f.Precision)
}
