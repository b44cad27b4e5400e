# The modules for the other targets, built from this same tree by a sub-build
# with the target's toolchain file (VUVODO_MODULE_ONLY: the module and its
# stripped copy, nothing else). A target whose compiler is not installed is
# left out, and said so; kivpack then carries the others.
#
# After this file: VUVODO_TARGETS lists every target built, the host's own
# first; VUVODO_MODULE_<target> is its stripped module, VUVODO_RUNNABLE_<target>
# the unstripped one that tests run, and VUVODO_CEILING_<target> the most
# bytes its stripped module may have (the size check holds each to its own).
include(ExternalProject)

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(VUVODO_HOST_TARGET linux-aarch64)
else()
  set(VUVODO_HOST_TARGET linux-x86_64)
endif()
set(VUVODO_TARGETS ${VUVODO_HOST_TARGET})
set(VUVODO_CEILING_linux-x86_64 36864)
set(VUVODO_CEILING_linux-aarch64 40960)
set(VUVODO_CEILING_windows-x86_64 57344)

set(cross_targets linux-aarch64 windows-x86_64)
set(cross_compiler_linux-aarch64 aarch64-linux-gnu-g++)
set(cross_compiler_windows-x86_64 x86_64-w64-mingw32-g++)
set(cross_suffix_windows-x86_64 .exe)

if(NOT VUVODO_CROSS)
  set(cross_targets "")
endif()
foreach(target IN LISTS cross_targets)
  if(target STREQUAL VUVODO_HOST_TARGET)
    continue()
  endif()
  find_program(VUVODO_CC_${target} ${cross_compiler_${target}})
  if(NOT VUVODO_CC_${target})
    message(STATUS "vuvodo: no ${cross_compiler_${target}}: the ${target} module is not built")
    continue()
  endif()
  set(dir ${PROJECT_BINARY_DIR}/cross/${target})
  set(runnable ${dir}/vuvodo${cross_suffix_${target}})
  ExternalProject_Add(module-${target}
    PREFIX ${dir}/ep
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${dir}
    CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/toolchain-${target}.cmake
               -DCMAKE_BUILD_TYPE=Release -DVUVODO_MODULE_ONLY=ON -DVUVODO_TESTS=OFF
               -DVUVODO_WERROR=${VUVODO_WERROR}
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS ${runnable} ${dir}/module.bin
    USES_TERMINAL_BUILD OFF)
  list(APPEND VUVODO_TARGETS ${target})
  set(VUVODO_MODULE_${target} ${dir}/module.bin)
  set(VUVODO_RUNNABLE_${target} ${runnable})
endforeach()
message(STATUS "vuvodo: modules for ${VUVODO_TARGETS}")
