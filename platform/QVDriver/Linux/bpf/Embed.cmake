# Writes the bytes of INPUT as a C++ source defining SYMBOL (a byte array) and
# SYMBOL_SIZE, so that the compiled program travels inside the library.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" length)
math(EXPR size "${length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUTPUT} "// Generated from ${INPUT}; do not edit.\n#include <cstddef>\n#include <cstdint>\n"
     "extern const uint8_t ${SYMBOL}[] = {${bytes}};\nextern const size_t ${SYMBOL}_SIZE = ${size};\n")
