# Run by cpack after it has staged the files and before it builds the
# package: Debian packages carry their manual pages compressed with
# gzip -9n (no name or time in the header, so the package is reproducible).
# A plain `cmake --install` keeps them as they are.
file(GLOB_RECURSE pages "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/share/man/man1/*.1")
foreach(page IN LISTS pages)
  execute_process(COMMAND gzip -9nf "${page}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip failed on ${page}")
  endif()
endforeach()

# A Debian package's own changelog, compressed the same way (the RPM has
# none: rpmbuild keeps its changes in the package's header), and lintian's
# overrides: the one note that does not apply is that the first changelog
# entry closes no "intent to package" bug, since the package is made by
# cpack from this project and never uploaded to Debian.
if(CPACK_TEMPORARY_INSTALL_DIRECTORY MATCHES "/DEB/")
  file(GLOB docdirs "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/share/doc/vuvodo")
  foreach(docdir IN LISTS docdirs)
    get_filename_component(share "${docdir}/../.." ABSOLUTE)
    configure_file("${CPACK_VUVODO_LINTIAN_OVERRIDES}" "${share}/lintian/overrides/vuvodo" COPYONLY)
    configure_file("${CPACK_VUVODO_DEBIAN_CHANGELOG}" "${docdir}/changelog.Debian" COPYONLY)
    execute_process(COMMAND gzip -9nf "${docdir}/changelog.Debian" RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "gzip failed on ${docdir}/changelog.Debian")
    endif()
  endforeach()
endif()
