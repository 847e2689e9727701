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
#   takes back all its memory at once. An edit that copies a shared root
#   (a copy of an arena tree, edited to guide a parse) moves the tree's
#   book-keeping with it, so the reset still finds the arena's trees gone.
# tree-sitter-work-units.patch: the parser counts its work in units that
#   track its time (ts_parser_work_units): parse actions and lexer advances,
#   and the error recovery's steps over stack versions, summaries, merges,
#   tried reductions and rebuilt error nodes, the balancing of repetitions,
#   each external scanner call with its state's bytes, and what a scanner
#   reports itself (pelnar_scan_charge); the progress callback is called
#   every 20,000 units as well as every 100 actions, also inside a long walk
#   of the stack and between the roots an acceptance builds, where a stop
#   ends the parse without a tree (the parser is then reset); and it tells
#   how many entries its stack holds (ts_parser_stack_depth), so a parse
#   nested past a limit can be stopped before its tree takes memory.
# tree-sitter-compare-shared.patch: choosing between two versions of a parse
#   compares their trees; a subtree both share compares equal without a
#   walk of its nodes. The trees are the same; the walk of everything the
#   versions shared made a file with many ambiguous spots (Kotlin's stacked
#   annotations, as in the standard library's generated _UArrays.kt) take
#   time in the square of its length.
# The patched copy sits next to the pristine one in the deps cache, keyed by
# the patches' digest, so every build tree compiles the same paths (and
# ccache hits across them).
set(_ts_patches
  ${CMAKE_SOURCE_DIR}/deps/patches/tree-sitter-caches.patch
  ${CMAKE_SOURCE_DIR}/deps/patches/tree-sitter-cursor-previous.patch
  ${CMAKE_SOURCE_DIR}/deps/patches/tree-sitter-lexer-advances.patch
  ${CMAKE_SOURCE_DIR}/deps/patches/tree-sitter-arena.patch
  ${CMAKE_SOURCE_DIR}/deps/patches/tree-sitter-work-units.patch
  ${CMAKE_SOURCE_DIR}/deps/patches/tree-sitter-compare-shared.patch)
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
add_subdirectory(${CMAKE_SOURCE_DIR}/deps/grammars ${CMAKE_BINARY_DIR}/grammars)

# --- Debian packages ----------------------------------------------------------
find_package(PkgConfig REQUIRED)
find_path(XXHASH_INCLUDE_DIR xxhash.h REQUIRED)
find_library(XXHASH_LIBRARY xxhash REQUIRED)
add_library(xxhash_lib INTERFACE)
target_include_directories(xxhash_lib INTERFACE ${XXHASH_INCLUDE_DIR})
target_link_libraries(xxhash_lib INTERFACE ${XXHASH_LIBRARY})

include(Blake3)
include(Rure)
