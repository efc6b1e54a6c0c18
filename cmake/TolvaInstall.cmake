# What `cmake --install` puts under the prefix; debian/ packages the same
# install.  Every path of the install is relative to the prefix, so
# `cmake --install --prefix DIR`, DESTDIR and a package's /usr all work.
include(CMakePackageConfigHelpers)

set(TOLVA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tolva)

install(FILES
    include/tolva/tb_host.h
    include/tolva/tibera_cookie.h
    include/tolva/tibera_multipart_buffer.h
    include/tolva/tibera_request.h
    include/tolva/tolva_export.h
    include/tolva/tolva_host.h
    ${TOLVA_GENERATED_INCLUDE_DIR}/tolva/tolva_version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tolva)

# The adapters (a static library and their headers beside the library's),
# where they are built: tolva::adapters, pkg-config tolva-adapters.
if(TARGET tolva_adapters)
  install(FILES ${TOLVA_ADAPTER_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tolva)
endif()

set(installed)
foreach(target tolva tolva_static tolva_host tolva_host_static tolva_adapters)
  if(TARGET ${target})
    list(APPEND installed ${target})
  endif()
endforeach()
install(TARGETS ${installed}
  EXPORT tolvaTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})

# find_package(tolva 0.1 CONFIG): tolva::tolva, tolva::host and their static
# forms tolva::tolva_static, tolva::host_static.  Before 1.0 a minor version
# may change the interface, so only the same major.minor is compatible.
install(EXPORT tolvaTargets NAMESPACE tolva:: DESTINATION ${TOLVA_CMAKE_DIR})
configure_package_config_file(cmake/tolvaConfig.cmake.in ${PROJECT_BINARY_DIR}/tolvaConfig.cmake
  INSTALL_DESTINATION ${TOLVA_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tolvaConfigVersion.cmake COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tolvaConfig.cmake ${PROJECT_BINARY_DIR}/tolvaConfigVersion.cmake
  DESTINATION ${TOLVA_CMAKE_DIR})
# The same package straight from the build tree: -Dtolva_DIR=<build dir>.
export(EXPORT tolvaTargets NAMESPACE tolva:: FILE ${PROJECT_BINARY_DIR}/tolvaTargets.cmake)

# pkg-config: tolva.pc for the library alone (a web server supplies the tb_
# services), tolva-host.pc for the library with the host that ships with it.
# The prefix goes in when installing, so that it is the one installed to
# (--prefix, or /usr in the package); each prefix gets its own copy, so that
# installs to two prefixes at once do not mix.
list(TRANSFORM TOLVA_CXX_RUNTIME PREPEND -l OUTPUT_VARIABLE runtime_flags)
list(JOIN runtime_flags " " TOLVA_PC_CXX_RUNTIME)
set(TOLVA_PC_PREFIX "@TOLVA_INSTALL_PREFIX@")
set(TOLVA_PC_FILES tolva tolva-host)
if(TARGET tolva_adapters)
  list(APPEND TOLVA_PC_FILES tolva-adapters)
endif()
foreach(pc ${TOLVA_PC_FILES})
  configure_file(cmake/${pc}.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/${pc}.pc.in @ONLY)
  install(CODE "
    set(TOLVA_INSTALL_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    string(MD5 destination \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
    set(made \"${PROJECT_BINARY_DIR}/pkgconfig/\${destination}/${pc}.pc\")
    configure_file(\"${PROJECT_BINARY_DIR}/pkgconfig/${pc}.pc.in\" \"\${made}\" @ONLY)
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\" TYPE FILE FILES \"\${made}\")")
endforeach()

install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
