# Writes a C++ header holding one text file as a string constant.
# Usage: cmake -DINPUT=file -DOUTPUT=header -DNAME=kName -P embed_text.cmake
file(READ "${INPUT}" content)
string(FIND "${content}" ")QUENLO_EMBED\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw-string delimiter")
endif()
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT} at build time; do not edit.\n"
  "#pragma once\n\n"
  "namespace quenlo::app::resources {\n\n"
  "inline constexpr char ${NAME}[] = R\"QUENLO_EMBED(${content})QUENLO_EMBED\";\n\n"
  "}  // namespace quenlo::app::resources\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
