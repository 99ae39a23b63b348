# Run by CPack on the package's tree before it packs it: what Debian's policy asks of a package
# beyond what the install puts there. A native package has its changelog and its copyright in
# /usr/share/doc/PACKAGE, and LICENSE's text is in the copyright; documents over 4 KB and the
# manual pages are compressed with gzip -9n (no name, no time: the same bytes every time),
# examples are left as they are, to be used; binaries lose the sections that only say how they
# were built, as dh_strip leaves them. Everything is dated with the source's date.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()  # the source package holds the source as it is
endif()
include(${CPACK_BLIPTUNE_PACKAGING_DIR}/source-date.cmake)
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(doc "${root}/share/doc/${CPACK_PACKAGE_NAME}")

find_program(gzip gzip REQUIRED)
find_program(strip strip REQUIRED)

file(REMOVE "${doc}/LICENSE")
file(GLOB documents LIST_DIRECTORIES false "${doc}/*")
foreach(document ${documents})
  file(SIZE "${document}" size)
  get_filename_component(name "${document}" NAME)
  if(size GREATER 4096 AND NOT name STREQUAL "copyright")
    execute_process(COMMAND ${gzip} -9nf "${document}" COMMAND_ERROR_IS_FATAL ANY)
  endif()
endforeach()

# The manual page again, now that its README is compressed.
set(PAGE_IN "${CPACK_BLIPTUNE_PACKAGING_DIR}/bliptune.1.in")
set(PROJECT_VERSION "${CPACK_PACKAGE_VERSION}")
set(SOURCE_DIR "${CPACK_BLIPTUNE_SOURCE_DIR}")
set(WITH_DOS ${CPACK_BLIPTUNE_WITH_DOS})
set(docdir "${CPACK_PACKAGING_INSTALL_PREFIX}/${CPACK_BLIPTUNE_DOCDIR}")
set(dosdir "${CPACK_PACKAGING_INSTALL_PREFIX}/${CPACK_BLIPTUNE_DOSDIR}")
set(EXAMPLE "${docdir}/examples/example.wav")
set(README "${docdir}/README.md")
if(EXISTS "${doc}/README.md.gz")
  set(README "${docdir}/README.md.gz")
endif()
set(LICENSE "${docdir}/copyright")
set(DOS_EXE "${dosdir}/BLIPTUNE.EXE")
set(DOS_ZIP "${dosdir}/BLIPTUNE.ZIP")
set(WITH_WEB ${CPACK_BLIPTUNE_WITH_WEB})
set(WEB_DIR "${CPACK_PACKAGING_INSTALL_PREFIX}/${CPACK_BLIPTUNE_WEBDIR}")
set(PAGE "${root}/${CPACK_BLIPTUNE_MANDIR}/man1/bliptune.1")
include(${CPACK_BLIPTUNE_PACKAGING_DIR}/manual-page.cmake)
file(GLOB pages "${root}/share/man/man*/*.[0-9]")
foreach(page ${pages})
  execute_process(COMMAND ${gzip} -9nf "${page}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()

bliptune_source_date(${CPACK_BLIPTUNE_SOURCE_DIR} epoch)
bliptune_format_date(${epoch} "%a, %d %b %Y %H:%M:%S +0000" released)
file(WRITE "${doc}/changelog"
  "${CPACK_PACKAGE_NAME} (${CPACK_PACKAGE_VERSION}) unstable; urgency=medium\n"
  "\n"
  "  * Release ${CPACK_PACKAGE_VERSION}, built from the project's source by its CMake\n"
  "    build (target package).\n"
  "\n"
  " -- ${CPACK_PACKAGE_CONTACT}  ${released}\n")
execute_process(COMMAND ${gzip} -9nf "${doc}/changelog" COMMAND_ERROR_IS_FATAL ANY)
file(COPY "${CPACK_BLIPTUNE_PACKAGING_DIR}/copyright" DESTINATION "${doc}")

file(GLOB programs "${root}/bin/*")
foreach(program ${programs})
  execute_process(COMMAND ${strip} --remove-section=.comment --remove-section=.note "${program}"
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()

# CPack dates the archive and every file in it with SOURCE_DATE_EPOCH where it is set; without
# it, with the time of packing. The source's date keeps both the same from one build to the next.
set(ENV{SOURCE_DATE_EPOCH} ${epoch})
