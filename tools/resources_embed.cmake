# Writes a compiled resource file into a C++ source as a byte array, for the program to carry its own resources.
#   cmake -DINPUT=<file.res> -DOUTPUT=<file.cpp> -P resources_embed.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){24})" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp" "// Generated from ${INPUT} by tools/resources_embed.cmake; do not edit.
#include \"vyr/shell/resources.hpp\"

namespace vyr::shell {
namespace {
const std::uint8_t kResources[${size}] = {
    ${bytes}
};
}  // namespace

std::span<const std::uint8_t> embedded_resources() { return kResources; }

}  // namespace vyr::shell
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
