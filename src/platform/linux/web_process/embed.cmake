# Writes the bytes of IN as a C++ array named by NAME into OUT.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" n)
math(EXPR size "${n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUT}"
  "// Generated from ${IN}.\n#include <cstddef>\n#include <cstdint>\n"
  "namespace kelvo::platform::linux_backend {\n"
  "extern const std::uint8_t ${NAME}[] = {${bytes}};\n"
  "extern const std::size_t ${NAME}_size = ${size};\n}\n")
