# Compute kernels: GLSL 450 compiled to SPIR-V at build time (glslc, else
# glslangValidator) and embedded into a library as arrays of words.
#
#   pelnar_embed_shaders(TARGET DIR name...)
# compiles DIR/<name>.comp and adds a source defining
# pelnar::encoder::shaders::<name>_spirv() to TARGET.
find_program(PELNAR_GLSLC glslc)
find_program(PELNAR_GLSLANG glslangValidator)

function(pelnar_embed_shaders target dir)
  if(NOT PELNAR_GLSLC AND NOT PELNAR_GLSLANG)
    message(FATAL_ERROR "Neither glslc nor glslangValidator was found: install the Debian package glslc "
                        "(or glslang-tools); scripts/setup.sh does")
  endif()
  set(_out_dir ${CMAKE_CURRENT_BINARY_DIR}/shaders)
  file(MAKE_DIRECTORY ${_out_dir})
  foreach(_name ${ARGN})
    set(_src ${dir}/${_name}.comp)
    set(_spv ${_out_dir}/${_name}.spv)
    set(_cpp ${_out_dir}/${_name}_spirv.cpp)
    if(PELNAR_GLSLC)
      set(_compile ${PELNAR_GLSLC} -O --target-env=vulkan1.0 -o ${_spv} ${_src})
    else()
      set(_compile ${PELNAR_GLSLANG} -V --target-env vulkan1.0 -o ${_spv} ${_src})
    endif()
    add_custom_command(OUTPUT ${_spv}
      COMMAND ${_compile}
      DEPENDS ${_src}
      COMMENT "Compiling ${_name}.comp to SPIR-V"
      VERBATIM)
    add_custom_command(OUTPUT ${_cpp}
      COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/embed_spirv.py ${_spv} ${_cpp} ${_name}_spirv
      DEPENDS ${_spv} ${PROJECT_SOURCE_DIR}/cmake/embed_spirv.py
      COMMENT "Embedding ${_name}.spv"
      VERBATIM)
    target_sources(${target} PRIVATE ${_cpp})
  endforeach()
endfunction()
