# Script half of embed_file(): writes INPUT's bytes as a char array named SYMBOL into OUTPUT.
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "::[^:]+$" "" ns "${SYMBOL}")
string(REGEX REPLACE "^.*::" "" name "${SYMBOL}")
file(WRITE "${OUTPUT}" "// Generated from ${INPUT}; do not edit.\n#include <string_view>\nnamespace ${ns} {\nstatic const char ${name}_bytes[] = {${bytes} '\\0'};\nextern const std::string_view ${name};\nconst std::string_view ${name}{${name}_bytes, sizeof(${name}_bytes) - 1};\n}\n")
