# Installing and packaging: `cmake --install build [--prefix P]`, and
# `cpack -G DEB` (and `cpack -G RPM` where rpmbuild is installed) in the
# build folder.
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
# The licence (MIT) goes with the programs as the machine-readable
# copyright file Debian reads, which holds its whole text.
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/cmake/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# kivpack and unkiv are built as Debian builds its programs: fortified C
# library calls, a stack protector, and the GOT read-only from the start
# (relro, bindnow). The module keeps its own flags: its size and its
# imports are what it promises, and unkiv's copy of its code is the tests'.
if(CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT (VUVODO_SANITIZE OR VUVODO_FUZZ) AND NOT WIN32)
  foreach(target IN ITEMS kivpack kivpack_core pack_core unkiv)
    if(TARGET ${target})
      target_compile_options(${target} PRIVATE -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2 -fstack-protector-strong
                                               -Wformat -Werror=format-security)
    endif()
  endforeach()
  foreach(target IN ITEMS kivpack unkiv)
    if(TARGET ${target})
      target_link_options(${target} PRIVATE -Wl,-z,relro -Wl,-z,now)
    endif()
  endforeach()
endif()

# The Debian package. Its dependencies are worked out from the programs'
# own shared-library needs where dpkg-shlibdeps is at hand; without it,
# the libraries a GCC build of kivpack links are named by hand.
set(CPACK_PACKAGE_NAME vuvodo)
set(CPACK_PACKAGE_VENDOR "the vuvodo developers")
# The package's maintainer: the project's own address unless a packager
# sets another (-DVUVODO_MAINTAINER="Name <address>").
set(VUVODO_MAINTAINER "the vuvodo developers <maintainers@users.noreply.c-seed-1e16386c.example>"
    CACHE STRING "Maintainer of the Debian and RPM packages")
set(CPACK_PACKAGE_CONTACT "${VUVODO_MAINTAINER}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "self-extracting KIV archives: builder (kivpack) and reader (unkiv)")
set(CPACK_PACKAGE_DESCRIPTION
  "kivpack packs files and folders into a KIV archive and appends it to a small\n"
  "module, giving one program that unpacks itself. unkiv lists, tests and\n"
  "extracts such files, and bare KIV archives, without running them.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Revision 1 of the upstream version: a package whose changelog is
# changelog.Debian.gz, made from cmake/debian/changelog.in.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(VUVODO_DEBIAN_VERSION "${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${PROJECT_BINARY_DIR}/debian-changelog @ONLY)
set(CPACK_VUVODO_DEBIAN_CHANGELOG ${PROJECT_BINARY_DIR}/debian-changelog)
set(CPACK_VUVODO_LINTIAN_OVERRIDES ${PROJECT_SOURCE_DIR}/cmake/debian/lintian-overrides)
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
# The RPM: the same files (rpmbuild compresses the manual pages itself),
# the folders it shares with the system left to the system's packages.
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_PACKAGE_LICENSE MIT)
set(CPACK_RPM_PACKAGE_GROUP "Applications/Archiving")
set(CPACK_RPM_PACKAGE_URL "")
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/share/man /usr/share/man/man1 /usr/share/doc)
# No /usr/lib/.build-id links: they belong to debug-info packages, and two
# builds of vuvodo would claim the same ones.
set(CPACK_RPM_SPEC_MORE_DEFINE "%define _build_id_links none")
include(CPack)
