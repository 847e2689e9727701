# BLAKE3: the official C implementation, compiled from the sources Debian
# ships in librust-blake3-dev. The SIMD variants are built with their own
# instruction-set flags; the dispatcher picks one at run time.
set(PELNAR_BLAKE3_DIR /usr/share/cargo/registry/blake3-1.3.1/c
    CACHE PATH "directory holding the BLAKE3 C sources (blake3.c, blake3.h, ...)")
if(NOT EXISTS ${PELNAR_BLAKE3_DIR}/blake3.c)
  message(FATAL_ERROR "BLAKE3 C sources not found in ${PELNAR_BLAKE3_DIR} "
                      "(install the Debian package librust-blake3-dev)")
endif()

set(_b3 ${PELNAR_BLAKE3_DIR})
add_library(blake3_lib STATIC
  ${_b3}/blake3.c ${_b3}/blake3_dispatch.c ${_b3}/blake3_portable.c)
target_include_directories(blake3_lib SYSTEM PUBLIC ${_b3})
target_compile_options(blake3_lib PRIVATE -O3 -w -fvisibility=hidden)

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  target_sources(blake3_lib PRIVATE
    ${_b3}/blake3_sse2.c ${_b3}/blake3_sse41.c ${_b3}/blake3_avx2.c ${_b3}/blake3_avx512.c)
  set_source_files_properties(${_b3}/blake3_sse2.c PROPERTIES COMPILE_OPTIONS "-msse2")
  set_source_files_properties(${_b3}/blake3_sse41.c PROPERTIES COMPILE_OPTIONS "-msse4.1")
  set_source_files_properties(${_b3}/blake3_avx2.c PROPERTIES COMPILE_OPTIONS "-mavx2")
  set_source_files_properties(${_b3}/blake3_avx512.c PROPERTIES COMPILE_OPTIONS "-mavx512f;-mavx512vl")
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  target_sources(blake3_lib PRIVATE ${_b3}/blake3_neon.c)
  target_compile_definitions(blake3_lib PRIVATE BLAKE3_USE_NEON=1)
else()
  target_compile_definitions(blake3_lib PRIVATE
    BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
endif()
