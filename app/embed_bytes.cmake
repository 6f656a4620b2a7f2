# Writes a C++ header holding a file's bytes as an array.
# Usage: cmake -DINPUT=file -DOUTPUT=header -DNAME=kName -P embed_bytes.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){32})" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT} at build time; do not edit.\n"
  "#pragma once\n\n"
  "#include <array>\n#include <cstdint>\n\n"
  "namespace quenlo::app::resources {\n\n"
  "inline constexpr std::array<uint8_t, ${size}> ${NAME} = {\n    ${bytes}\n};\n\n"
  "}  // namespace quenlo::app::resources\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
