# Writes a C++ source that holds the exact bytes of one file as a std::string_view, for a build step:
#   cmake -DINPUT=<file> -DOUTPUT=<source> -DNAMESPACE=<namespace> -DNAME=<variable> -P embed-bytes.cmake
# Every byte is written as a \x escape, so the text passes through untouched whatever it holds.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "(..)" "\\\\x\\1" escaped "${hex}")
# One literal per 32 bytes (128 characters of escapes) keeps the lines short.
string(REGEX REPLACE "(................................................................................................................................)" "\\1\"\n    \"" escaped "${escaped}")
get_filename_component(input_name "${INPUT}" NAME)
file(WRITE "${OUTPUT}.new"
"// Generated at build time from ${input_name}: its exact bytes.
#include <string_view>

namespace ${NAMESPACE} {

extern std::string_view const ${NAME};
std::string_view const ${NAME}{
    \"${escaped}\",
    ${size}};

}  // namespace ${NAMESPACE}
")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
