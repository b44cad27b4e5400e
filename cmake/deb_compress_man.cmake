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
