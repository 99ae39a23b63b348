# Packs bliptune-web.zip, the page's folder, run by the build as `cmake -D... -P web-zip.cmake`
# every time it builds: its files dated with the source's date (source-date.cmake) and packed
# in a fixed order under bliptune-web/, so that one source and one SOURCE_DATE_EPOCH give one
# archive. The archive is replaced only when its bytes change.
#
#   -DPAGE=dir -DOUT=bliptune-web.zip -DZIP=zip -DSOURCE_DIR=src
include(${CMAKE_CURRENT_LIST_DIR}/source-date.cmake)
bliptune_source_date(${SOURCE_DIR} epoch)

get_filename_component(stage ${OUT} DIRECTORY)
set(stage ${stage}/web-zip)
file(REMOVE_RECURSE ${stage})
file(COPY ${PAGE}/ DESTINATION ${stage}/bliptune-web
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(GLOB names RELATIVE ${stage}/bliptune-web ${stage}/bliptune-web/*)
list(SORT names)
set(files)
foreach(name ${names})
  execute_process(COMMAND touch -d @${epoch} ${stage}/bliptune-web/${name} COMMAND_ERROR_IS_FATAL ANY)
  list(APPEND files bliptune-web/${name})
endforeach()
# -X: no Unix extra fields; -D: no directory entries; its times in UTC, wherever it is built.
file(REMOVE ${OUT}.new)
execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC ${ZIP} -q -X -D ${OUT}.new ${files}
                WORKING_DIRECTORY ${stage} COMMAND_ERROR_IS_FATAL ANY)
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)
