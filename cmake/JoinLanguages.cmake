# Joins the language files into the console's built-in language table: UTF-8 with a
# byte-order mark, the files in the given order, each one's own mark dropped.
#   cmake -DOUTPUT=<file> -DFILES=<file|file|...> -P JoinLanguages.cmake
string(REPLACE "|" ";" FILES "${FILES}")
string(ASCII 239 187 191 bom)
set(table "${bom}")
foreach(file ${FILES})
  file(READ "${file}" text)
  string(REGEX REPLACE "^${bom}" "" text "${text}")
  if(NOT text MATCHES "\n$")
    string(APPEND text "\n")
  endif()
  string(APPEND table "${text}")
endforeach()
file(WRITE "${OUTPUT}.tmp" "${table}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
