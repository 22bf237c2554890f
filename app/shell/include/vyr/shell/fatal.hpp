#pragma once
// The program's end on a broken invariant or a failed start-up.

#include <string_view>

namespace vyr::shell {

// Writes "message: description" to standard error and ends the process at once, without clean-up.
[[noreturn]] void fatal_stop(std::string_view message, std::string_view description);

}  // namespace vyr::shell
