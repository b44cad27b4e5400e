# Installing and packaging: `cmake --install build [--prefix P]` and
# `cpack -G DEB` in the build folder.
#
# kivpack carries the stripped module inside it (cmake/kivpack.cmake), so no
# separate module file is installed: kivpack alone makes self-extracting
# files. The module's manual, vuvodo.1, is for whoever receives one.
include(GNUInstallDirs)

set(VUVODO_PROGRAMS "")
if(TARGET kivpack)
  list(APPEND VUVODO_PROGRAMS kivpack)
endif()
if(TARGET unkiv)
  list(APPEND VUVODO_PROGRAMS unkiv)
endif()
if(VUVODO_PROGRAMS)
  install(TARGETS ${VUVODO_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

set(VUVODO_MAN_PAGES ${PROJECT_SOURCE_DIR}/man/kivpack.1 ${PROJECT_SOURCE_DIR}/man/vuvodo.1)
if(TARGET unkiv)
  list(APPEND VUVODO_MAN_PAGES ${PROJECT_SOURCE_DIR}/man/unkiv.1)
endif()
install(FILES ${VUVODO_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The Debian package. Its dependencies are worked out from the programs'
# own shared-library needs where dpkg-shlibdeps is at hand; without it,
# the libraries a GCC build of kivpack links are named by hand.
set(CPACK_PACKAGE_NAME vuvodo)
set(CPACK_PACKAGE_VENDOR "the vuvodo developers")
set(CPACK_PACKAGE_CONTACT "the vuvodo developers <vuvodo@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "self-extracting KIV archives: builder (kivpack) and reader (unkiv)")
set(CPACK_PACKAGE_DESCRIPTION
  "kivpack packs files and folders into a KIV archive and appends it to a small\n"
  "module, giving one program that unpacks itself. unkiv lists, tests and\n"
  "extracts such files, and bare KIV archives, without running them.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
find_program(VUVODO_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(VUVODO_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6")
endif()
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/deb_compress_man.cmake)
set(CPACK_GENERATOR DEB)
include(CPack)
