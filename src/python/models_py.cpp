// The model functions. Unlike the index functions they keep the interpreter
// lock for their whole run, downloads included; progress lines go to
// standard error.

#include <optional>
#include <string>

#include "models/install.h"
#include "python/models_py.h"
#include "python/py_args.h"
#include "python/py_util.h"

namespace pelnar::py {
namespace {

template <class F>
PyCFunction cf(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// A path as str; bytes that are not UTF-8 become U+FFFD.
PyObject* path_str(const std::string& path) {
  return PyUnicode_DecodeUTF8(path.data(), static_cast<Py_ssize_t>(path.size()), "replace");
}

// A refused value (an empty root from the environment) raises ValueError,
// as an empty root argument does; any other failure RuntimeError.
PyObject* raise_model_error(const models::ModelError& error) {
  if (!error.bad_value) return raise_error(error);
  PyErr_SetString(PyExc_ValueError, error.text.c_str());
  return nullptr;
}

template <class Step>
PyObject* install_like(const Signature& sig, PyObject* args, PyObject* kwargs, Step step) {
  std::string variant;
  std::optional<PathArg> root;  // checked like an index path, before anything is created
  if (!parse_args(sig, args, kwargs, &variant, &root)) return nullptr;
  return guarded([&]() -> PyObject* {
    auto dir = step(variant, root);
    if (!dir) return raise_model_error(dir.error());
    return path_str(dir.value());
  });
}

const char* const kInstallNames[] = {"variant", "root", nullptr};

PyObject* fn_semantic_install(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature kSig{"semantic_install()", kInstallNames, 1};
  return install_like(kSig, args, kwargs,
                      [](const std::string& v, const std::optional<std::string>& r) { return models::install(v, r); });
}

PyObject* fn_semantic_enable(PyObject*, PyObject* args, PyObject* kwargs) {
  static const Signature kSig{"semantic_enable()", kInstallNames, 1};
  return install_like(kSig, args, kwargs,
                      [](const std::string& v, const std::optional<std::string>& r) { return models::enable(v, r); });
}

PyObject* fn_semantic_disable(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {nullptr};
  static const Signature kSig{"semantic_disable()", kNames, 0};
  if (!parse_args(kSig, args, kwargs)) return nullptr;
  return guarded([&]() -> PyObject* {
    auto removed = models::disable_global();
    if (!removed) return raise_model_error(removed.error());
    return PyBool_FromLong(removed.value() ? 1 : 0);
  });
}

PyMethodDef kSemanticInstall = {
    "semantic_install", cf(fn_semantic_install), kArgs,
    "semantic_install(variant, root=None)\n--\n\n"
    "Download (or reuse) the pinned weights; returns the installed model directory."};
PyMethodDef kSemanticEnable = {
    "semantic_enable", cf(fn_semantic_enable), kArgs,
    "semantic_enable(variant, root=None)\n--\n\n"
    "Install AND enable globally; returns the installed model directory."};
PyMethodDef kSemanticDisable = {
    "semantic_disable", cf(fn_semantic_disable), kArgs,
    "semantic_disable()\n--\n\n"
    "Remove the global enable; returns whether anything was enabled."};

}  // namespace

PyObject* make_semantic_install(PyObject* module) { return module_function(&kSemanticInstall, module); }
PyObject* make_semantic_enable(PyObject* module) { return module_function(&kSemanticEnable, module); }
PyObject* make_semantic_disable(PyObject* module) { return module_function(&kSemanticDisable, module); }

}  // namespace pelnar::py
