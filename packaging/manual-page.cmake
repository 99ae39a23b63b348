# Writes the manual page for the place it is installed to: the files it names under the
# prefix, the DOS build's lines kept or made comments, and the date of the release built
# (source-date.cmake). Included by the install and, for the .deb's compressed README, by the
# package's own step (debian-files.cmake).
#
# Takes: PAGE_IN, PAGE (the file to write), PROJECT_VERSION, SOURCE_DIR,
# CMAKE_INSTALL_FULL_DOCDIR, BLIPTUNE_INSTALL_FULL_DOSDIR, DOS (empty, or a comment mark),
# README and LICENSE (the names of the README and of the licence in the documents' directory).
include(${CMAKE_CURRENT_LIST_DIR}/source-date.cmake)
bliptune_source_date(${SOURCE_DIR} epoch)
bliptune_format_date(${epoch} "%Y-%m-%d" DATE)
configure_file(${PAGE_IN} ${PAGE} @ONLY)
