/*
 * Helpers the benchmark programs share for their command lines. The argument walker hands each
 * argument to a callback together with a getter that takes the following argument as its value.
 * The number parser and the usage error both end the process with status 2 on bad input. The
 * descriptor helper raises the open-file limit before a program opens its connections.
 */
#include "cli.hpp"

#include <sys/resource.h>

#include <charconv>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <vector>

namespace vyr::bench {

void parse_command_line(int argc, char** argv, std::string_view help,
                        const std::function<void(const std::string& option, const std::function<std::string()>& value)>&
                            on_option) {
    // Copies the arguments after the program name, so that the value getter can step the shared
    // index `i` past the argument it consumes.
    const std::vector<std::string> args(argv + 1, argv + argc);
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "-h" || arg == "--help") {
            std::cout << help;
            std::exit(0);
        }
        // The getter captures `i` by reference and advances it. For `--idle 50 --churn 0`, at i=0
        // the value call moves `i` to 1 and returns "50", and the loop's increment then lands on
        // `--churn`. An option that never calls the getter leaves the next argument to be read as
        // an option of its own.
        on_option(arg, [&]() -> std::string {
            if (i + 1 >= args.size()) usage_error(arg + " needs a value");
            return args[++i];
        });
    }
}

void usage_error(const std::string& message) {
    std::cerr << program_name << ": " << message << "\n(" << program_name << " --help lists the options)\n";
    std::exit(2);
}

long long number(std::string_view text, const std::string& option, long long low, long long high) {
    long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check rejects partial numbers such as "12x". `from_chars` itself rejects leading
    // spaces and '+', and reports values that do not fit in long long as an error.
    if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high)
        usage_error(option + " takes a number from " + std::to_string(low) + " to " + std::to_string(high));
    return value;
}

void raise_descriptor_limit(std::size_t needed) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    // Compares `needed` against the soft limit after the attempt to raise it to the hard limit.
    if (limit.rlim_cur < needed)
        throw std::runtime_error("the descriptor limit (" + std::to_string(limit.rlim_cur) + ") is below the " +
                                 std::to_string(needed) + " that the connections need; raise ulimit -n");
}

}  // namespace vyr::bench
