# Writes the manual page for the place whose files it names: the installed ones under the
# prefix, or the build tree's own (the source's documents, the build's DOS files); the DOS
# build's lines kept or made comments, and the date of the release built (source-date.cmake).
# Included by the install, by the package's own step for the .deb's compressed README
# (debian-files.cmake), and run by the build for build/bliptune.1.
#
# Takes: PAGE_IN, PAGE (the file to write), PROJECT_VERSION, SOURCE_DIR, WITH_DOS (true when
# the DOS build is made), WITH_WEB (true when the web page is), and the full paths of the files
# the page names: EXAMPLE (example.wav), README, LICENSE, DOS_EXE and DOS_ZIP (unused without
# the DOS build), WEB_DIR (the web page's folder, unused without it).
include(${CMAKE_CURRENT_LIST_DIR}/source-date.cmake)
bliptune_source_date(${SOURCE_DIR} epoch)
bliptune_format_date(${epoch} "%Y-%m-%d" DATE)
if(WITH_DOS)
  set(DOS "")
else()
  set(DOS [=[.\" ]=])
endif()
if(WITH_WEB)
  set(WEB "")
else()
  set(WEB [=[.\" ]=])
endif()
# Unchanged bytes are not written again, so that a build that changes nothing leaves the page
# as it was.
configure_file(${PAGE_IN} ${PAGE} @ONLY)
