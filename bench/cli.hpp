#pragma once
// What the benchmark programs share on their command lines: usage errors, whole numbers in a range, and the
// descriptor limit raised for the connections they hold.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace vyr::bench {

// The name that usage errors start with; a program other than vyr-bench sets its own first thing in main.
inline std::string_view program_name = "vyr-bench";

// Walks the command line: -h or --help prints `help` and ends the program; every other argument goes to
// `on_option`, with a call that takes the value following it (or ends with a usage error when none does).
void parse_command_line(int argc, char** argv, std::string_view help,
                        const std::function<void(const std::string& option, const std::function<std::string()>& value)>&
                            on_option);

// Prints `message` and a pointer to --help, and ends the program with status 2.
[[noreturn]] void usage_error(const std::string& message);

// `text` as a whole number from `low` to `high`, or a usage error naming `option`.
long long number(std::string_view text, const std::string& option, long long low, long long high);

// Raises the soft descriptor limit to the hard one; throws when that is still below `needed`.
void raise_descriptor_limit(std::size_t needed);

}  // namespace vyr::bench
