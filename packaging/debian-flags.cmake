# The flags Debian builds its own packages with (dpkg-buildflags, with every hardening feature
# on: stack protector, fortified functions, read-only relocations bound at start), for the host
# program, so that the .deb holds what a Debian package would. The DOS build has flag sets of
# its own and takes none of these.
#
# The build tree's and the source tree's paths are mapped to fixed names, so that two builds
# of one source in two places make the same program, byte for byte, as a reproducible package
# needs (the build-id covers the debug information, paths included).
find_program(BLIPTUNE_DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT BLIPTUNE_DPKG_BUILDFLAGS)
  message(STATUS "dpkg-buildflags not found: the program is built without Debian's hardening")
  return()
endif()

set(debian_flags)
foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
            ${BLIPTUNE_DPKG_BUILDFLAGS} --get ${kind}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  if(kind STREQUAL "LDFLAGS")
    add_link_options(${flags})
  else()
    add_compile_options(${flags})
  endif()
endforeach()
# dpkg-buildflags maps the directory it runs in, the source tree; the build tree is ours.
add_compile_options(-ffile-prefix-map=${PROJECT_BINARY_DIR}=build)
