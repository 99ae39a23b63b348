# Run by CPack on the package's tree before it packs it: what Debian's policy asks of a package
# beyond what the install puts there. Manual pages are compressed with gzip -9n (no name, no
# time: the same bytes every time); a native package has its changelog and its copyright in
# /usr/share/doc/PACKAGE.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()  # the source package holds the source as it is
endif()
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(doc "${root}/share/doc/${CPACK_PACKAGE_NAME}")

find_program(gzip gzip REQUIRED)
file(GLOB pages "${root}/share/man/man*/*.[0-9]")
foreach(page ${pages})
  execute_process(COMMAND ${gzip} -9nf "${page}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()

file(WRITE "${doc}/changelog"
  "${CPACK_PACKAGE_NAME} (${CPACK_PACKAGE_VERSION}) unstable; urgency=medium\n"
  "\n"
  "  * Built from the project's source by its CMake build (target package).\n"
  "\n"
  " -- ${CPACK_PACKAGE_CONTACT}  Wed, 23 Dec 2026 00:00:00 +0000\n")
execute_process(COMMAND ${gzip} -9nf "${doc}/changelog" COMMAND_ERROR_IS_FATAL ANY)
file(COPY "${CPACK_BLIPTUNE_PACKAGING_DIR}/copyright" DESTINATION "${doc}")
