cmake_minimum_required(VERSION 3.20)
# Installs the build into a fresh prefix, checks what lands there, and builds
# and runs one consumer through find_package and one through pkg-config.
# Runs as: cmake -DBUILD_DIR= -DSOURCE_DIR= -DWORK_DIR= -DGENERATOR= -DCXX= -DCC= -P

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(run_out "${out}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# Only the shared library, the public headers and the package files.
file(GLOB_RECURSE installed RELATIVE ${prefix} LIST_DIRECTORIES false ${prefix}/*)
foreach(f ${installed})
  if(NOT f MATCHES "^lib/libtembrix\\.so(\\.3(\\.3\\.0)?)?$"
     AND NOT f MATCHES "^lib/cmake/tembrix/tembrix[A-Za-z-]*\\.cmake$"
     AND NOT f STREQUAL "lib/pkgconfig/tembrix.pc"
     AND NOT f MATCHES "^include/tembrix/[A-Za-z0-9_]+\\.h$")
    message(FATAL_ERROR "unexpected installed file: ${f}")
  endif()
endforeach()
file(GLOB public RELATIVE ${SOURCE_DIR}/include ${SOURCE_DIR}/include/tembrix/*.h)
foreach(h ${public} tembrix/tembrix.h)
  if(NOT EXISTS ${prefix}/include/${h})
    message(FATAL_ERROR "public header not installed: ${h}")
  endif()
endforeach()

set(lib ${prefix}/lib)
if(IS_SYMLINK ${lib}/libtembrix.so.3.3.0 OR NOT EXISTS ${lib}/libtembrix.so.3.3.0)
  message(FATAL_ERROR "libtembrix.so.3.3.0 missing or not a file")
endif()
foreach(pair "libtembrix.so;libtembrix.so.3" "libtembrix.so.3;libtembrix.so.3.3.0")
  list(GET pair 0 link)
  list(GET pair 1 target)
  file(READ_SYMLINK ${lib}/${link} got)
  if(NOT got STREQUAL target)
    message(FATAL_ERROR "${link} points to '${got}', not ${target}")
  endif()
endforeach()
run(readelf -d ${lib}/libtembrix.so.3.3.0)
if(NOT run_out MATCHES "Library soname: \\[libtembrix\\.so\\.3\\]")
  message(FATAL_ERROR "SONAME is not libtembrix.so.3:\n${run_out}")
endif()

set(consumer ${SOURCE_DIR}/tests/install/consumer)

# find_package(tembrix 3.3) and tembrix::tembrix.
run(${CMAKE_COMMAND} -S ${consumer} -B ${WORK_DIR}/cmake -G ${GENERATOR} -DCMAKE_CXX_COMPILER=${CXX}
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake)
run(${WORK_DIR}/cmake/consumer)
message(STATUS "find_package: ${run_out}")
if(NOT run_out MATCHES "^consumer ok")
  message(FATAL_ERROR "find_package consumer said: ${run_out}")
endif()

# pkg-config, against the same prefix only.
set(pc ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${lib}/pkgconfig PKG_CONFIG_LIBDIR=${lib}/pkgconfig pkg-config)
run(${pc} --modversion tembrix)
if(NOT run_out MATCHES "^3\\.3\\.0")
  message(FATAL_ERROR "pkg-config version: ${run_out}")
endif()
run(${pc} --cflags --libs tembrix)
string(STRIP "${run_out}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
file(MAKE_DIRECTORY ${WORK_DIR}/pc)
run(${CXX} -std=c++17 ${consumer}/main.cpp ${flags} -o ${WORK_DIR}/pc/consumer)
run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${lib} ${WORK_DIR}/pc/consumer)
message(STATUS "pkg-config: ${run_out}")
if(NOT run_out MATCHES "^consumer ok")
  message(FATAL_ERROR "pkg-config consumer said: ${run_out}")
endif()

# The flat interface from C: the C compiler and driver, the shared object,
# through find_package and through pkg-config.
set(consumer_c ${SOURCE_DIR}/tests/install/consumer_c)
run(${CMAKE_COMMAND} -S ${consumer_c} -B ${WORK_DIR}/cmake_c -G ${GENERATOR} -DCMAKE_C_COMPILER=${CC}
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake_c)
run(${WORK_DIR}/cmake_c/consumer_c)
message(STATUS "find_package (C): ${run_out}")
if(NOT run_out MATCHES "consumer ok: flat interface from C")
  message(FATAL_ERROR "find_package C consumer said: ${run_out}")
endif()
file(MAKE_DIRECTORY ${WORK_DIR}/pc_c)
run(${CC} -std=c11 -Wall -Wextra -pedantic -Werror ${consumer_c}/main.c ${flags} -o ${WORK_DIR}/pc_c/consumer_c)
run(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${lib} ${WORK_DIR}/pc_c/consumer_c)
message(STATUS "pkg-config (C): ${run_out}")
if(NOT run_out MATCHES "consumer ok: flat interface from C")
  message(FATAL_ERROR "pkg-config C consumer said: ${run_out}")
endif()
