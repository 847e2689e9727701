# The regular-expression engine behind `regex` rules and `replace`
# transforms: Rust's regex crate through its C interface `rure` (linear time,
# Unicode-aware by default: \w, \d, \s and \b follow Unicode). deps/rure pins
# the crates (Cargo.lock, checked by cargo with --locked); the library is
# built once into the deps cache, keyed by the digest of those files, and
# imported as `rure_lib`.

find_program(CARGO_PROGRAM cargo HINTS $ENV{CARGO_HOME}/bin $ENV{HOME}/.cargo/bin)
if(NOT CARGO_PROGRAM)
  message(FATAL_ERROR "cargo is needed to build the regular-expression engine (scripts/setup.sh installs it)")
endif()

if(DEFINED ENV{PELNAR_DEPS_CACHE})
  set(_cache $ENV{PELNAR_DEPS_CACHE})
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(_cache $ENV{XDG_CACHE_HOME}/pelnar/deps)
else()
  set(_cache $ENV{HOME}/.cache/pelnar/deps)
endif()

set(_rure_src ${CMAKE_SOURCE_DIR}/deps/rure)
set(_rure_inputs ${_rure_src}/Cargo.toml ${_rure_src}/Cargo.lock ${_rure_src}/lib.rs)
set(_digests "")
foreach(_f ${_rure_inputs})
  file(SHA256 ${_f} _h)
  string(APPEND _digests ${_h})
endforeach()
string(SHA256 _rure_hash "${_digests}")
string(SUBSTRING ${_rure_hash} 0 12 _rure_hash)
set(_rure_dir ${_cache}/rure-${_rure_hash})

if(NOT EXISTS ${_rure_dir}/.ok)
  string(RANDOM LENGTH 8 _rnd)
  set(_tmp ${_rure_dir}.tmp-${_rnd})
  file(REMOVE_RECURSE ${_tmp})
  file(MAKE_DIRECTORY ${_tmp})
  file(COPY ${_rure_inputs} DESTINATION ${_tmp}/src)
  message(STATUS "building the regular-expression engine (rure) into ${_rure_dir}")
  execute_process(
    COMMAND ${CARGO_PROGRAM} build --release --locked --quiet
            --manifest-path ${_tmp}/src/Cargo.toml --target-dir ${_tmp}/target
    RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "building rure with cargo failed (see above; it needs Rust 1.65 or later)")
  endif()
  # The crate's own header, from the source cargo unpacked.
  execute_process(
    COMMAND ${CARGO_PROGRAM} metadata --locked --format-version 1 --manifest-path ${_tmp}/src/Cargo.toml
    OUTPUT_VARIABLE _meta RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "cargo metadata failed for rure")
  endif()
  string(JSON _npkg LENGTH ${_meta} packages)
  math(EXPR _last "${_npkg} - 1")
  set(_header "")
  foreach(_k RANGE 0 ${_last})
    string(JSON _name GET ${_meta} packages ${_k} name)
    if(_name STREQUAL "rure")
      string(JSON _manifest GET ${_meta} packages ${_k} manifest_path)
      get_filename_component(_crate_dir ${_manifest} DIRECTORY)
      set(_header ${_crate_dir}/include/rure.h)
    endif()
  endforeach()
  if(NOT EXISTS "${_header}")
    message(FATAL_ERROR "rure.h not found in the rure crate")
  endif()
  file(COPY ${_header} DESTINATION ${_tmp}/include)
  file(COPY ${_tmp}/target/release/libpelnar_rure.a DESTINATION ${_tmp}/lib)
  file(REMOVE_RECURSE ${_tmp}/target ${_tmp}/src)
  file(TOUCH ${_tmp}/.ok)
  if(NOT EXISTS ${_rure_dir}/.ok)
    file(REMOVE_RECURSE ${_rure_dir})
    file(RENAME ${_tmp} ${_rure_dir} RESULT _rename_rc)
  endif()
  file(REMOVE_RECURSE ${_tmp})
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_rure_inputs})

find_package(Threads REQUIRED)
add_library(rure_lib STATIC IMPORTED GLOBAL)
set_target_properties(rure_lib PROPERTIES
  IMPORTED_LOCATION ${_rure_dir}/lib/libpelnar_rure.a
  INTERFACE_INCLUDE_DIRECTORIES ${_rure_dir}/include
  INTERFACE_LINK_LIBRARIES "Threads::Threads;${CMAKE_DL_LIBS};m")
