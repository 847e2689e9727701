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
# The patched copy sits next to the pristine one in the deps cache, keyed by
# the patches' digest, so every build tree compiles the same paths (and
# ccache hits across them).
set(_ts_patches
  ${CMAKE_SOURCE_DIR}/deps/patches/tree-sitter-caches.patch
  ${CMAKE_SOURCE_DIR}/deps/patches/tree-sitter-cursor-previous.patch)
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
# scanner's directory kept beside the pristine one, keyed like the runtime's.
# grammar-tree-sitter-yaml.patch: the indentation stack is bounded by what
#   the runtime's serialization buffer holds; deeper levels are refused (the
#   parse reports an error) instead of overflowing the buffer and losing
#   levels, which crashed on a few hundred nested block levels.
# grammar-tree-sitter-kotlin.patch: a string opened when the delimiter stack
#   fills the serialization buffer is refused instead of calling abort().
function(pelnar_patched_scanner_dir _src_dir _patch _out)
  file(SHA256 ${_patch} _h)
  string(SUBSTRING ${_h} 0 12 _h)
  set(_dir ${_src_dir}-patched-${_h})
  if(NOT EXISTS ${_dir}/.ok)
    string(RANDOM LENGTH 8 _rnd)
    set(_tmp ${_dir}.tmp-${_rnd})
    file(REMOVE_RECURSE ${_tmp})
    file(COPY ${_src_dir}/ DESTINATION ${_tmp})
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

add_library(pelnar_grammars STATIC)
foreach(_i RANGE 0 48)
  set(_p "PELNAR_GRAMMAR_${_i}")
  if(NOT ${_p}_PARSER)
    message(FATAL_ERROR "grammar ${${_p}_NAME} (${_i}) has no source in deps/manifest.json")
  endif()
  set(_srcs ${${_p}_PARSER})
  set(_includes ${${_p}_INCLUDES})
  if(${_p}_SCANNER)
    set(_scanner ${${_p}_SCANNER})
    set(_patch ${CMAKE_SOURCE_DIR}/deps/patches/grammar-${${_p}_PACKAGE}.patch)
    if(EXISTS ${_patch})
      get_filename_component(_scanner_dir ${_scanner} DIRECTORY)
      get_filename_component(_scanner_name ${_scanner} NAME)
      pelnar_patched_scanner_dir(${_scanner_dir} ${_patch} _patched_dir)
      set(_scanner ${_patched_dir}/${_scanner_name})
      list(PREPEND _includes ${_patched_dir})
    endif()
    list(APPEND _srcs ${_scanner})
  endif()
  add_library(grammar_${_i} OBJECT ${_srcs})
  target_include_directories(grammar_${_i} PRIVATE ${_includes})
  target_link_libraries(grammar_${_i} PRIVATE ts_runtime)
  # Grammar sources are third-party and large: keep their warnings quiet and
  # their symbols out of the module's export table. Every C source gets the
  # range-checked character classes of deps/scanner_ctype.h.
  target_compile_options(grammar_${_i} PRIVATE -w -fvisibility=hidden -O2
    $<$<COMPILE_LANGUAGE:C>:-include> $<$<COMPILE_LANGUAGE:C>:${CMAKE_SOURCE_DIR}/deps/scanner_ctype.h>)
  if(NOT "${${_p}_SOURCE_SYMBOL}" STREQUAL "${${_p}_SYMBOL}")
    target_compile_definitions(grammar_${_i} PRIVATE
      ${${_p}_SOURCE_SYMBOL}=${${_p}_SYMBOL}
      ${${_p}_SOURCE_SYMBOL}_external_scanner_create=${${_p}_SYMBOL}_external_scanner_create
      ${${_p}_SOURCE_SYMBOL}_external_scanner_destroy=${${_p}_SYMBOL}_external_scanner_destroy
      ${${_p}_SOURCE_SYMBOL}_external_scanner_scan=${${_p}_SYMBOL}_external_scanner_scan
      ${${_p}_SOURCE_SYMBOL}_external_scanner_serialize=${${_p}_SYMBOL}_external_scanner_serialize
      ${${_p}_SOURCE_SYMBOL}_external_scanner_deserialize=${${_p}_SYMBOL}_external_scanner_deserialize)
  endif()
  if(${_p}_DEFINES)
    target_compile_definitions(grammar_${_i} PRIVATE ${${_p}_DEFINES})
  endif()
  target_sources(pelnar_grammars PRIVATE $<TARGET_OBJECTS:grammar_${_i}>)
endforeach()
target_link_libraries(pelnar_grammars PUBLIC ts_runtime)

# --- Debian packages ----------------------------------------------------------
find_package(PkgConfig REQUIRED)
find_path(XXHASH_INCLUDE_DIR xxhash.h REQUIRED)
find_library(XXHASH_LIBRARY xxhash REQUIRED)
add_library(xxhash_lib INTERFACE)
target_include_directories(xxhash_lib INTERFACE ${XXHASH_INCLUDE_DIR})
target_link_libraries(xxhash_lib INTERFACE ${XXHASH_LIBRARY})

include(Blake3)
include(Rure)
