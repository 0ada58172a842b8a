# cmake -DPAYLOAD=<folder> -DOUTPUT=<file> -P payload-list.cmake
# Writes the list of every file below PAYLOAD that the installer checks its copy against:
# "WENDRAKE-PAYLOAD-1 <count>" and LF, then "<sha256> <size> <name>" and LF per file, names relative to
# PAYLOAD with '/' and in byte order. The same tree gives the same bytes.
if(NOT DEFINED PAYLOAD OR NOT DEFINED OUTPUT)
  message(FATAL_ERROR "PAYLOAD and OUTPUT are required")
endif()
get_filename_component(PAYLOAD "${PAYLOAD}" ABSOLUTE)
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${PAYLOAD}" "${PAYLOAD}/*")
list(SORT files COMPARE STRING)
list(LENGTH files count)
set(text "WENDRAKE-PAYLOAD-1 ${count}\n")
foreach(name IN LISTS files)
  if(name MATCHES "[\\\\:\n]" OR IS_SYMLINK "${PAYLOAD}/${name}")
    message(FATAL_ERROR "payload file that cannot be listed: ${name}")
  endif()
  file(SIZE "${PAYLOAD}/${name}" size)
  file(SHA256 "${PAYLOAD}/${name}" sha256)
  string(APPEND text "${sha256} ${size} ${name}\n")
endforeach()
file(WRITE "${OUTPUT}" "${text}")
