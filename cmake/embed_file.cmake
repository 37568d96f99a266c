# Script mode: -DINPUT= -DOUTPUT= -DSYMBOL=
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${hex}")
string(REGEX REPLACE "(([^,]*,){32})" "\\1\n" body "${body}")
file(WRITE "${OUTPUT}.tmp" "// Generated from ${INPUT}; do not edit.\n#include <string_view>\nnamespace quva {\nstatic const char ${SYMBOL}_data[] = {\n${body}\n'\\0'};\nstd::string_view ${SYMBOL}() { return std::string_view(${SYMBOL}_data, ${size}); }\n}  // namespace quva\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
