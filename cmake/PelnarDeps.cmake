# Third-party code: the tree-sitter runtime and the 49 grammars come from
# pinned source archives (deps/manifest.json), fetched and verified by
# scripts/fetch_deps.py into a cache outside the work tree; the rest comes
# from Debian packages.

find_package(Python3 COMPONENTS Interpreter REQUIRED)

set(PELNAR_DEPS_CMAKE ${CMAKE_BINARY_DIR}/pelnar_deps.cmake)
set(_fetch_args scripts/fetch_deps.py --manifest deps/manifest.json --emit-cmake ${PELNAR_DEPS_CMAKE})
execute_process(
  COMMAND ${Python3_EXECUTABLE} ${_fetch_args}
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  RESULT_VARIABLE _fetch_rc)
if(NOT _fetch_rc EQUAL 0)
  message(FATAL_ERROR "fetching the pinned grammar sources failed (see above)")
endif()
include(${PELNAR_DEPS_CMAKE})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/deps/manifest.json ${CMAKE_SOURCE_DIR}/scripts/fetch_deps.py)

# --- tree-sitter runtime, with our patches applied ---------------------------
# tree-sitter-caches.patch: per-thread allocation caches.
# tree-sitter-cursor-previous.patch: a cursor stepping back over an extra
#   child (an ERROR between two children) kept a wrong structural index, so
#   the previous sibling came back with another child's alias and field.
# tree-sitter-lexer-advances.patch: the lexer counts the characters it
#   advances over, so a parse's lexing work (scanners included) can be
#   measured and bounded deterministically.
# tree-sitter-arena.patch: a per-thread arena for the subtrees of parses
#   the caller opts in; a tree made there is deleted without its release
#   walk, the reference counts of its records are kept without atomic
#   operations (the tree stays on its thread), and resetting the arena
#   takes back all its memory at once.
# The patched copy sits next to the pristine one in the deps cache, keyed by
# the patches' digest, so every build tree compiles the same paths (and
# ccache hits across them).
set(_ts_patches
  ${CMAKE_SOURCE_DIR}/deps/patches/tree-sitter-caches.patch
  ${CMAKE_SOURCE_DIR}/deps/patches/tree-sitter-cursor-previous.patch
  ${CMAKE_SOURCE_DIR}/deps/patches/tree-sitter-lexer-advances.patch
  ${CMAKE_SOURCE_DIR}/deps/patches/tree-sitter-arena.patch)
set(_patch_hashes "")
foreach(_p ${_ts_patches})
  file(SHA256 ${_p} _h)
  string(APPEND _patch_hashes ${_h})
endforeach()
string(SHA256 _patch_hash "${_patch_hashes}")
string(SUBSTRING ${_patch_hash} 0 12 _patch_hash)
set(_ts_dir ${PELNAR_TS_RUNTIME_DIR}-patched-${_patch_hash})
if(NOT EXISTS ${_ts_dir}/.ok)
  string(RANDOM LENGTH 8 _rnd)
  set(_tmp ${_ts_dir}.tmp-${_rnd})
  file(REMOVE_RECURSE ${_tmp})
  file(COPY ${PELNAR_TS_RUNTIME_DIR}/ DESTINATION ${_tmp})
  find_program(PATCH_PROGRAM patch REQUIRED)
  foreach(_p ${_ts_patches})
    execute_process(
      COMMAND ${PATCH_PROGRAM} -p1 --no-backup-if-mismatch -i ${_p}
      WORKING_DIRECTORY ${_tmp}
      RESULT_VARIABLE _patch_rc)
    if(NOT _patch_rc EQUAL 0)
      message(FATAL_ERROR "applying ${_p} to the tree-sitter runtime failed")
    endif()
  endforeach()
  file(TOUCH ${_tmp}/.ok)
  if(NOT EXISTS ${_ts_dir}/.ok)
    file(REMOVE_RECURSE ${_ts_dir})
    file(RENAME ${_tmp} ${_ts_dir} RESULT _rename_rc)
  endif()
  file(REMOVE_RECURSE ${_tmp})
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_ts_patches})

add_library(ts_runtime STATIC ${_ts_dir}/src/lib.c)
target_include_directories(ts_runtime SYSTEM PUBLIC ${_ts_dir}/include)
target_include_directories(ts_runtime PRIVATE ${_ts_dir}/src ${_ts_dir}/src/wasm)
target_compile_options(ts_runtime PRIVATE -O2 -w -fvisibility=hidden)
target_compile_definitions(ts_runtime PRIVATE _POSIX_C_SOURCE=200112L _DEFAULT_SOURCE)
find_package(Threads REQUIRED)
target_link_libraries(ts_runtime PUBLIC Threads::Threads)

# --- the 49 grammars ----------------------------------------------------------
# A grammar whose external scanner needs mending has a patch
# deps/patches/grammar-<package>.patch, applied (-p1) to a copy of the
# package's source tree kept beside the pristine one, keyed like the
# runtime's; the grammar compiles its scanner from the copy.
# grammar-tree-sitter-yaml.patch: the indentation stack is bounded by what
#   the runtime's serialization buffer holds; deeper levels are refused (the
#   parse reports an error) instead of overflowing the buffer and losing
#   levels, which crashed on a few hundred nested block levels.
# grammar-tree-sitter-kotlin.patch: a string opened when the delimiter stack
#   fills the serialization buffer is refused instead of calling abort().
# grammar-tree-sitter-{python,cmake,javascript,typescript,php}.patch: a
#   scan that looks past a run of text (Python: comment lines, to decide on
#   a dedent; CMake: blank and whitespace lines; JavaScript, TypeScript,
#   TSX, PHP: comments after a line break, to decide on an automatic
#   semicolon) records where the run ends, so the scans from inside the run
#   seek there instead of reading the rest of the run again: linear instead
#   of quadratic in the run (deps/scanner_seek.h).
# grammar-tree-sitter-svelte-ng.patch: the same for the snippet-arguments
#   scan, which error recovery tries at every token and which reads to the
#   next balanced `)` (to the end of an unclosed comment, of text with a
#   stray `<`).
# grammar-tree-sitter-vue-next.patch: the same for a text scan that finds
#   no tag or interpolation and reads to the end (text with a stray `<`).
# Except where the pristine scanners crash (Kotlin, YAML), the trees stay
# those of the pristine scanners: tests/cpp compiles each such patched
# grammar's pristine scanner beside it (pelnar_pristine_grammars) and
# compares the trees. A patch is part of its grammar's identity: the grammar
# digest folds the patch's SHA-256 (pelnar_grammar_patch_id).
set(_patches_that_change_trees tree-sitter-kotlin tree-sitter-yaml)
function(pelnar_patched_package_dir _root _patch _out)
  file(SHA256 ${_patch} _h)
  string(SUBSTRING ${_h} 0 12 _h)
  set(_dir ${_root}-patched-${_h})
  if(NOT EXISTS ${_dir}/.ok)
    string(RANDOM LENGTH 8 _rnd)
    set(_tmp ${_dir}.tmp-${_rnd})
    file(REMOVE_RECURSE ${_tmp})
    file(COPY ${_root}/ DESTINATION ${_tmp})
    find_program(PATCH_PROGRAM patch REQUIRED)
    execute_process(
      COMMAND ${PATCH_PROGRAM} -p1 --no-backup-if-mismatch -i ${_patch}
      WORKING_DIRECTORY ${_tmp}
      RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "applying ${_patch} failed")
    endif()
    file(TOUCH ${_tmp}/.ok)
    if(NOT EXISTS ${_dir}/.ok)
      file(REMOVE_RECURSE ${_dir})
      file(RENAME ${_tmp} ${_dir} RESULT _rename_rc)
    endif()
    file(REMOVE_RECURSE ${_tmp})
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_patch})
  set(${_out} ${_dir} PARENT_SCOPE)
endfunction()

# The package's source root: the scanner's nearest ancestor named
# <package>-<version>.
function(pelnar_package_root _scanner _package _out)
  get_filename_component(_d ${_scanner} DIRECTORY)
  while(TRUE)
    get_filename_component(_name ${_d} NAME)
    if(_name MATCHES "^${_package}-[0-9]")
      set(${_out} ${_d} PARENT_SCOPE)
      return()
    endif()
    get_filename_component(_up ${_d} DIRECTORY)
    if(_up STREQUAL _d)
      message(FATAL_ERROR "no ${_package}-<version> directory above ${_scanner}")
    endif()
    set(_d ${_up})
  endwhile()
endfunction()

# Marks and seeks for the patched scanners, built against the runtime's own
# lexer header.
add_library(ts_scanner_seek STATIC ${CMAKE_SOURCE_DIR}/deps/scanner_seek.c)
target_include_directories(ts_scanner_seek PRIVATE ${_ts_dir}/src ${CMAKE_SOURCE_DIR}/deps)
target_compile_options(ts_scanner_seek PRIVATE -O2 -w -fvisibility=hidden)
target_link_libraries(ts_scanner_seek PUBLIC ts_runtime)

function(pelnar_grammar_compile_options _target _i _symbol)
  set(_p "PELNAR_GRAMMAR_${_i}")
  # Grammar sources are third-party and large: keep their warnings quiet and
  # their symbols out of the module's export table. Every C source gets the
  # range-checked character classes of deps/scanner_ctype.h.
  target_compile_options(${_target} PRIVATE -w -fvisibility=hidden -O2
    $<$<COMPILE_LANGUAGE:C>:-include> $<$<COMPILE_LANGUAGE:C>:${CMAKE_SOURCE_DIR}/deps/scanner_ctype.h>)
  if(NOT "${${_p}_SOURCE_SYMBOL}" STREQUAL "${_symbol}")
    set(_s ${${_p}_SOURCE_SYMBOL})
    target_compile_definitions(${_target} PRIVATE
      ${_s}=${_symbol}
      ${_s}_external_scanner_create=${_symbol}_external_scanner_create
      ${_s}_external_scanner_destroy=${_symbol}_external_scanner_destroy
      ${_s}_external_scanner_scan=${_symbol}_external_scanner_scan
      ${_s}_external_scanner_serialize=${_symbol}_external_scanner_serialize
      ${_s}_external_scanner_deserialize=${_symbol}_external_scanner_deserialize)
  endif()
  if(${_p}_DEFINES)
    target_compile_definitions(${_target} PRIVATE ${${_p}_DEFINES})
  endif()
endfunction()

add_library(pelnar_grammars STATIC)
add_library(pelnar_pristine_grammars STATIC EXCLUDE_FROM_ALL)
set(_patch_ids "")
set(_pristine_decls "")
set(_pristine_rows "")
foreach(_i RANGE 0 48)
  set(_p "PELNAR_GRAMMAR_${_i}")
  if(NOT ${_p}_PARSER)
    message(FATAL_ERROR "grammar ${${_p}_NAME} (${_i}) has no source in deps/manifest.json")
  endif()
  set(_srcs ${${_p}_PARSER})
  set(_includes ${${_p}_INCLUDES})
  set(_patch ${CMAKE_SOURCE_DIR}/deps/patches/grammar-${${_p}_PACKAGE}.patch)
  set(_patch_id "0")
  if(${_p}_SCANNER)
    set(_scanner ${${_p}_SCANNER})
    if(EXISTS ${_patch})
      pelnar_package_root(${_scanner} ${${_p}_PACKAGE} _root)
      pelnar_patched_package_dir(${_root} ${_patch} _patched_root)
      file(RELATIVE_PATH _rel ${_root} ${_scanner})
      set(_scanner ${_patched_root}/${_rel})
      get_filename_component(_patched_dir ${_scanner} DIRECTORY)
      list(PREPEND _includes ${_patched_dir})
      list(APPEND _includes ${CMAKE_SOURCE_DIR}/deps)
      file(SHA256 ${_patch} _h)
      set(_patch_id "\"${_h}\"")
    endif()
    if(EXISTS ${_patch} AND NOT ${_p}_PACKAGE IN_LIST _patches_that_change_trees)
      # The pristine grammar, for the tests that compare trees.
      set(_pristine pelnar_pristine_${${_p}_SYMBOL})
      add_library(grammar_pristine_${_i} OBJECT EXCLUDE_FROM_ALL ${${_p}_PARSER} ${${_p}_SCANNER})
      target_include_directories(grammar_pristine_${_i} PRIVATE ${${_p}_INCLUDES})
      target_link_libraries(grammar_pristine_${_i} PRIVATE ts_runtime)
      pelnar_grammar_compile_options(grammar_pristine_${_i} ${_i} ${_pristine})
      target_sources(pelnar_pristine_grammars PRIVATE $<TARGET_OBJECTS:grammar_pristine_${_i}>)
      string(APPEND _pristine_decls "const TSLanguage *${_pristine}(void);\n")
      string(APPEND _pristine_rows "  {${_i}, ${_pristine}},\n")
    endif()
    list(APPEND _srcs ${_scanner})
  endif()
  string(APPEND _patch_ids "  ${_patch_id},\n")
  add_library(grammar_${_i} OBJECT ${_srcs})
  target_include_directories(grammar_${_i} PRIVATE ${_includes})
  target_link_libraries(grammar_${_i} PRIVATE ts_runtime)
  pelnar_grammar_compile_options(grammar_${_i} ${_i} ${${_p}_SYMBOL})
  target_sources(pelnar_grammars PRIVATE $<TARGET_OBJECTS:grammar_${_i}>)
endforeach()

# Generated tables: the patch of each grammar (by its value) and the
# pristine grammars. Written only on change.
function(pelnar_write_if_changed _path _text)
  if(EXISTS ${_path})
    file(READ ${_path} _old)
    if(_old STREQUAL _text)
      return()
    endif()
  endif()
  file(WRITE ${_path} "${_text}")
endfunction()
set(_gen ${CMAKE_BINARY_DIR}/generated)
pelnar_write_if_changed(${_gen}/grammar_patches.c
"/* Generated by cmake/PelnarDeps.cmake; do not edit. */\n\
#include <stddef.h>\n\
static const char *const patches[49] = {\n${_patch_ids}};\n\
const char *pelnar_grammar_patch_id(unsigned value) { return value < 49 ? patches[value] : NULL; }\n")
pelnar_write_if_changed(${_gen}/pristine_grammars.c
"/* Generated by cmake/PelnarDeps.cmake; do not edit. */\n\
typedef struct TSLanguage TSLanguage;\n\
${_pristine_decls}\
typedef struct { unsigned value; const TSLanguage *(*grammar)(void); } PelnarPristineGrammar;\n\
const PelnarPristineGrammar pelnar_pristine_grammars[] = {\n${_pristine_rows}  {0, 0}};\n")
target_sources(pelnar_grammars PRIVATE ${_gen}/grammar_patches.c)
target_sources(pelnar_pristine_grammars PRIVATE ${_gen}/pristine_grammars.c)
target_link_libraries(pelnar_grammars PUBLIC ts_runtime ts_scanner_seek)
target_link_libraries(pelnar_pristine_grammars PUBLIC ts_runtime)
# The runtime every grammar parses with, for the grammar digests: its
# version, archive digest and patches may each change the trees.
pelnar_write_if_changed(${_gen}/pelnar_parser_runtime.h
"/* Generated by cmake/PelnarDeps.cmake; do not edit. */\n\
#pragma once\n\
static const char kPelnarParserRuntimeId[] =\n\
    \"tree-sitter ${PELNAR_TS_RUNTIME_VERSION} ${PELNAR_TS_RUNTIME_SHA256} patches ${_patch_hash}\";\n")
target_include_directories(pelnar_grammars PUBLIC ${_gen})

# --- Debian packages ----------------------------------------------------------
find_package(PkgConfig REQUIRED)
find_path(XXHASH_INCLUDE_DIR xxhash.h REQUIRED)
find_library(XXHASH_LIBRARY xxhash REQUIRED)
add_library(xxhash_lib INTERFACE)
target_include_directories(xxhash_lib INTERFACE ${XXHASH_INCLUDE_DIR})
target_link_libraries(xxhash_lib INTERFACE ${XXHASH_LIBRARY})

include(Blake3)
include(Rure)
