# Writes a C++ header holding raw 8-bit RGBA pixels (as ImageMagick writes them with
# "RGBA:") as a byte array, after checking the byte count matches the given side.
# Usage: cmake -DINPUT=icon.rgba -DOUTPUT=header -DNAME=kName -DSIDE=32 -P embed_icon.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR expected "${SIDE} * ${SIDE} * 4 * 2")
if(NOT hex_length EQUAL expected)
  math(EXPR bytes "${hex_length} / 2")
  message(FATAL_ERROR "${INPUT} holds ${bytes} bytes, not ${SIDE} x ${SIDE} RGBA pixels")
endif()
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# One row of pixels per line keeps the header readable.
math(EXPR row_bytes "${SIDE} * 4")
string(REGEX REPLACE "((0x..,){${row_bytes}})" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT} at build time; do not edit.\n"
  "#pragma once\n\n"
  "#include <array>\n#include <cstdint>\n\n"
  "namespace quenlo::app::resources {\n\n"
  "inline constexpr uint32_t ${NAME}Side = ${SIDE};\n"
  "inline constexpr std::array<uint8_t, ${SIDE} * ${SIDE} * 4> ${NAME} = {\n    ${bytes}\n};\n\n"
  "}  // namespace quenlo::app::resources\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
