# Turns a file into a C++ source that returns its bytes: cmake -DINPUT=… -DOUTPUT=… -DFUNCTION=…
file(READ "${INPUT}" content HEX)
string(LENGTH "${content}" hexLength)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${content}")
math(EXPR size "${hexLength} / 2")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT}; do not edit.\n#include <string>\n\nnamespace lumaro {\n\n"
  "static const char kBytes[] = {${bytes} 0};\n\n"
  "std::string ${FUNCTION}() { return std::string(kBytes, ${size}); }\n\n}  // namespace lumaro\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
