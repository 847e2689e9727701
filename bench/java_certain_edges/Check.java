// Lists every method invocation and constructor call of Java sources with
// the declaration javac binds it to, for run.py to judge the index's
// certain call edges by.
//
//   java Check.java CLASSPATH FILES_LIST OUT
//
// FILES_LIST holds one source path a line (all compiled together, against
// CLASSPATH); OUT gets one tab-separated line per call:
//   file  name_start  name_end  name  decl_file  decl_start  decl_end
// with byte offsets into the files, the callee's name as written (a
// constructor's: its class's simple name), and the declaration's file and
// span, or "-" for a declaration outside the sources (the JDK, a jar, a
// default constructor) and "?" for a call javac binds to nothing.
import com.sun.source.tree.CompilationUnitTree;
import com.sun.source.tree.ExpressionTree;
import com.sun.source.tree.IdentifierTree;
import com.sun.source.tree.MemberSelectTree;
import com.sun.source.tree.MethodInvocationTree;
import com.sun.source.tree.NewClassTree;
import com.sun.source.tree.Tree;
import com.sun.source.util.JavacTask;
import com.sun.source.util.SourcePositions;
import com.sun.source.util.TreePath;
import com.sun.source.util.TreePathScanner;
import com.sun.source.util.Trees;
import java.io.PrintWriter;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import javax.lang.model.element.Element;
import javax.tools.JavaCompiler;
import javax.tools.JavaFileObject;
import javax.tools.StandardJavaFileManager;
import javax.tools.ToolProvider;

public class Check {
  // Char offset -> byte offset (UTF-8) of one file.
  static final class Bytes {
    final int[] at;
    Bytes(String text) {
      at = new int[text.length() + 1];
      int b = 0;
      for (int i = 0; i < text.length(); ++i) {
        at[i] = b;
        char c = text.charAt(i);
        if (c < 0x80) b += 1;
        else if (c < 0x800) b += 2;
        else if (Character.isHighSurrogate(c)) b += 4;
        else if (Character.isLowSurrogate(c)) b += 0;
        else b += 3;
      }
      at[text.length()] = b;
    }
    long of(long ch) { return ch < 0 || ch >= at.length ? -1 : at[(int) ch]; }
  }

  public static void main(String[] args) throws Exception {
    String classpath = args[0];
    List<String> files = Files.readAllLines(Path.of(args[1]));
    JavaCompiler javac = ToolProvider.getSystemJavaCompiler();
    StandardJavaFileManager fm = javac.getStandardFileManager(null, null, StandardCharsets.UTF_8);
    Iterable<? extends JavaFileObject> units = fm.getJavaFileObjectsFromStrings(files);
    List<String> options = List.of("-proc:none", "-classpath", classpath, "-Xlint:none", "-nowarn", "-encoding", "UTF-8",
                                   "-Xmaxerrs", "100000");
    JavacTask task = (JavacTask) javac.getTask(null, fm, d -> {}, options, null, units);
    Iterable<? extends CompilationUnitTree> parsed = task.parse();
    task.analyze();
    Trees trees = Trees.instance(task);
    SourcePositions pos = trees.getSourcePositions();
    Map<CompilationUnitTree, Bytes> bytes = new HashMap<>();
    List<CompilationUnitTree> all = new ArrayList<>();
    for (CompilationUnitTree u : parsed) all.add(u);
    java.util.function.Function<CompilationUnitTree, Bytes> bytesOf = u -> bytes.computeIfAbsent(u, k -> {
      try {
        return new Bytes(k.getSourceFile().getCharContent(true).toString());
      } catch (Exception e) {
        throw new RuntimeException(e);
      }
    });
    try (PrintWriter out = new PrintWriter(Files.newBufferedWriter(Path.of(args[2])))) {
      for (CompilationUnitTree unit : all) {
        final String file = unit.getSourceFile().toUri().getPath();
        final Bytes ub = bytesOf.apply(unit);
        new TreePathScanner<Void, Void>() {
          // Where javac's element is declared: its file and byte span, "-" for one outside the sources, "?"
          // where javac names none.
          String declOf(Element el) {
            if (el == null) return "?\t-1\t-1";
            TreePath dp = trees.getPath(el);
            if (dp == null) return "-\t-1\t-1";
            CompilationUnitTree du = dp.getCompilationUnit();
            Bytes db = bytesOf.apply(du);
            long ds = pos.getStartPosition(du, dp.getLeaf()), de = pos.getEndPosition(du, dp.getLeaf());
            return du.getSourceFile().toUri().getPath() + "\t" + db.of(ds) + "\t" + db.of(de);
          }

          void emit(Tree nameTree, String name, TreePath callPath) {
            long s = pos.getStartPosition(unit, nameTree), e = pos.getEndPosition(unit, nameTree);
            // A selected member's name is the end of the selection.
            if (nameTree instanceof MemberSelectTree) s = e - name.length();
            String decl = declOf(trees.getElement(callPath));
            out.println(file + "\t" + ub.of(s) + "\t" + ub.of(e) + "\t" + name + "\t" + decl);
          }

          @Override
          public Void visitMethodInvocation(MethodInvocationTree t, Void v) {
            ExpressionTree sel = t.getMethodSelect();
            String name = sel instanceof MemberSelectTree ? ((MemberSelectTree) sel).getIdentifier().toString()
                        : sel instanceof IdentifierTree ? ((IdentifierTree) sel).getName().toString() : null;
            if (name != null) emit(sel, name, getCurrentPath());
            return super.visitMethodInvocation(t, v);
          }

          @Override
          public Void visitNewClass(NewClassTree t, Void v) {
            Tree id = t.getIdentifier();
            String text = id.toString();
            int lt = text.indexOf('<');
            if (lt >= 0) text = text.substring(0, lt);
            int dot = text.lastIndexOf('.');
            String name = dot >= 0 ? text.substring(dot + 1) : text;
            long s = pos.getStartPosition(unit, id);
            long e = s + text.length();
            String decl = declOf(trees.getElement(getCurrentPath()));
            out.println(file + "\t" + ub.of(s + (dot >= 0 ? dot + 1 : 0)) + "\t" + ub.of(e) + "\t" + name + "\t" + decl);
            return super.visitNewClass(t, v);
          }
        }.scan(unit, null);
      }
    }
  }
}
