# Packs BLIPTUNE.ZIP, run by the build as `cmake -D... -P dos-zip.cmake` every time it builds:
# the files are gathered under their 8.3 names, dated with the source's date (source-date.cmake)
# and packed in a fixed order, so that one source and one SOURCE_DATE_EPOCH give one archive.
# The archive is replaced only when its bytes change.
#
#   -DSTAGE=dir -DOUT=BLIPTUNE.ZIP -DZIP=zip -DSOURCE_DIR=src -DEXE=BLIPTUNE.EXE
include(${CMAKE_CURRENT_LIST_DIR}/source-date.cmake)
bliptune_source_date(${SOURCE_DIR} epoch)

file(COPY_FILE ${EXE} ${STAGE}/BLIPTUNE.EXE ONLY_IF_DIFFERENT)
file(COPY_FILE ${SOURCE_DIR}/examples/example.wav ${STAGE}/SOUND.WAV ONLY_IF_DIFFERENT)
# A DOS screen and editor want CR LF.
file(READ ${SOURCE_DIR}/LICENSE licence)
string(REPLACE "\n" "\r\n" licence "${licence}")
file(WRITE ${STAGE}/LICENSE.TXT "${licence}")

set(files BLIPTUNE.EXE BLIPTUNE.TXT SOUND.WAV LICENSE.TXT FILE_ID.DIZ)
foreach(name ${files})
  execute_process(COMMAND touch -d @${epoch} ${STAGE}/${name} COMMAND_ERROR_IS_FATAL ANY)
endforeach()
# zip adds to an archive that exists, so a new one is made each time. -k: names and attributes
# as PKZIP on DOS writes them; -X: no Unix extra fields; -D: no directory entries. Its times
# are DOS local times: in UTC, they do not depend on where it is built.
file(REMOVE ${OUT}.new)
execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC ${ZIP} -q -X -k -D ${OUT}.new ${files}
                WORKING_DIRECTORY ${STAGE} COMMAND_ERROR_IS_FATAL ANY)
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)
