# Install rules, the umbrella header and the public-header checks.
#
# Every header in include/tembrix/ is public: it is installed, included by the
# generated umbrella tembrix/tembrix.h and compiled on its own by the
# tembrix_header_check target. A new public header needs nothing here.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KIV_PUBLIC_DIR ${PROJECT_SOURCE_DIR}/include/tembrix)
set(KIV_GENERATED_INCLUDE ${PROJECT_BINARY_DIR}/generated/include)
file(GLOB KIV_PUBLIC_HEADERS CONFIGURE_DEPENDS RELATIVE ${KIV_PUBLIC_DIR} ${KIV_PUBLIC_DIR}/*.h)
list(REMOVE_ITEM KIV_PUBLIC_HEADERS tembrix.h)
list(SORT KIV_PUBLIC_HEADERS)

set(umbrella "#pragma once\n// Every public header of the library.\n\n")
foreach(h ${KIV_PUBLIC_HEADERS})
  string(APPEND umbrella "#include \"tembrix/${h}\"\n")
endforeach()
file(CONFIGURE OUTPUT ${KIV_GENERATED_INCLUDE}/tembrix/tembrix.h CONTENT "${umbrella}")

foreach(t tembrix_obj tembrix_static)
  target_include_directories(${t} PUBLIC ${KIV_GENERATED_INCLUDE})
endforeach()
target_include_directories(tembrix PUBLIC $<BUILD_INTERFACE:${KIV_GENERATED_INCLUDE}>
                                          $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

# Each header compiles alone, twice in a row, seeing nothing of src/.
set(checks)
foreach(h ${KIV_PUBLIC_HEADERS} tembrix.h)
  string(REPLACE "." "_" stem ${h})
  set(src ${PROJECT_BINARY_DIR}/generated/header_check/${stem}.cpp)
  file(CONFIGURE OUTPUT ${src} CONTENT "#include \"tembrix/${h}\"\n#include \"tembrix/${h}\"\n")
  list(APPEND checks ${src})
endforeach()
add_library(tembrix_header_check OBJECT ${checks})
target_include_directories(tembrix_header_check PRIVATE ${PROJECT_SOURCE_DIR}/include ${KIV_GENERATED_INCLUDE})

# The shared library: versioned, exporting only the public interface.
set_target_properties(tembrix PROPERTIES
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}
  LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/tembrix.map)
target_link_options(tembrix PRIVATE -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/tembrix.map)

set(KIV_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tembrix)
install(TARGETS tembrix EXPORT tembrixTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${KIV_PUBLIC_DIR} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")
install(FILES ${KIV_GENERATED_INCLUDE}/tembrix/tembrix.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tembrix)
install(EXPORT tembrixTargets NAMESPACE tembrix:: DESTINATION ${KIV_CMAKE_DIR})

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/tembrixConfig.cmake.in
  ${PROJECT_BINARY_DIR}/generated/tembrixConfig.cmake INSTALL_DESTINATION ${KIV_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/generated/tembrixConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/generated/tembrixConfig.cmake
              ${PROJECT_BINARY_DIR}/generated/tembrixConfigVersion.cmake
        DESTINATION ${KIV_CMAKE_DIR})

# pkg-config: the prefix is found from the file's own place, so the install
# can move (cmake --install --prefix).
file(RELATIVE_PATH KIV_PC_PREFIX_FROM_PCDIR /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" KIV_PC_PREFIX_FROM_PCDIR "${KIV_PC_PREFIX_FROM_PCDIR}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/tembrix.pc.in ${PROJECT_BINARY_DIR}/generated/tembrix.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/generated/tembrix.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
