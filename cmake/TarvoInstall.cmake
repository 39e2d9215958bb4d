# `cmake --install` puts the library, its header, a pkg-config file and a CMake package
# (find_package(Tarvo) gives Tarvo::tarvo) under the prefix.
include(CMakePackageConfigHelpers)

install(TARGETS libtarvo EXPORT TarvoTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${CMAKE_SOURCE_DIR}/include/tarvo/tarvo.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tarvo)

set(TARVO_PACKAGE_VERSION ${PROJECT_VERSION})
set(_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Tarvo)
install(EXPORT TarvoTargets NAMESPACE Tarvo:: FILE TarvoTargets.cmake DESTINATION ${_cmake_dir})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/TarvoConfig.cmake.in
  ${CMAKE_BINARY_DIR}/TarvoConfig.cmake INSTALL_DESTINATION ${_cmake_dir})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/TarvoConfigVersion.cmake
  VERSION ${TARVO_PACKAGE_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/TarvoConfig.cmake ${CMAKE_BINARY_DIR}/TarvoConfigVersion.cmake
  DESTINATION ${_cmake_dir})

# Relative to where the file lands, so that `cmake --install --prefix DIR` needs no reconfigure.
file(RELATIVE_PATH TARVO_PC_TO_PREFIX /p/${CMAKE_INSTALL_LIBDIR}/pkgconfig /p)
configure_file(${CMAKE_SOURCE_DIR}/cmake/tarvo.pc.in ${CMAKE_BINARY_DIR}/tarvo.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/tarvo.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
