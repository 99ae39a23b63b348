# The web page in the Linux build: the folder of web/ and hardware/emulated/web/, built with
# Emscripten as scripts/web builds it, into the build tree's web-page/web/, for the page's
# tests, the package (/usr/share/bliptune/web/) and the release's ZIP of it.
#
# BLIPTUNE_WEB: AUTO (default) builds it where Emscripten is installed (scripts/install-deps
# web), looked for again at every configure; ON requires it; OFF leaves it out.
set(BLIPTUNE_WEB AUTO CACHE STRING "Build the web page with Emscripten: AUTO, ON or OFF")
find_program(BLIPTUNE_EMXX em++)
find_program(BLIPTUNE_NODE node)
set(emscripten_toolchain /usr/share/emscripten/cmake/Modules/Platform/Emscripten.cmake)
set(BLIPTUNE_WEB_MISSING "")
if(NOT EXISTS "${BLIPTUNE_EMXX}" OR NOT EXISTS ${emscripten_toolchain})
  set(BLIPTUNE_WEB_MISSING "Emscripten is not installed (scripts/install-deps web installs it)")
elseif(NOT BLIPTUNE_NODE)
  set(BLIPTUNE_WEB_MISSING "Node is not installed (scripts/install-deps web installs it)")
endif()
if(BLIPTUNE_WEB STREQUAL "ON" AND BLIPTUNE_WEB_MISSING)
  message(FATAL_ERROR "BLIPTUNE_WEB=ON: ${BLIPTUNE_WEB_MISSING}")
endif()
if(BLIPTUNE_WEB STREQUAL "OFF")
  set(BLIPTUNE_WEB_MISSING "the web page is left out (BLIPTUNE_WEB=OFF)")
endif()
if(BLIPTUNE_WEB_MISSING)
  message(STATUS "The web page is not built: ${BLIPTUNE_WEB_MISSING}")
  return()
endif()

set(page_build ${CMAKE_BINARY_DIR}/web-page)
set(BLIPTUNE_WEB_PAGE_DIR ${page_build}/web)
# Emscripten's optimizer needs Debian's acorn, which Node finds in /usr/share/nodejs. The nested
# build is a make of its own, with jobs of its own: the outer make's jobserver does not reach it.
cmake_host_system_information(RESULT cores QUERY NUMBER_OF_LOGICAL_CORES)
set(with_node_path ${CMAKE_COMMAND} -E env --unset=MAKEFLAGS NODE_PATH=/usr/share/nodejs)
add_custom_target(bliptune_web_page ALL
  COMMAND ${with_node_path} ${CMAKE_COMMAND} -S ${PROJECT_SOURCE_DIR} -B ${page_build}
          -DCMAKE_TOOLCHAIN_FILE=${emscripten_toolchain} -DCMAKE_BUILD_TYPE=Release
          > ${page_build}.configure.log
  COMMAND ${with_node_path} ${CMAKE_COMMAND} --build ${page_build} --parallel ${cores}
  COMMENT "Building the web page with Emscripten into ${BLIPTUNE_WEB_PAGE_DIR}")
