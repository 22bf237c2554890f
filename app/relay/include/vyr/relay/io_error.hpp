#pragma once
// How the relay words a failed system or library call.

#include <boost/system/error_code.hpp>
#include <string>

namespace vyr::relay {

// "message (os error N)" for a system error, the library's message otherwise.
std::string io_error_text(const boost::system::error_code& ec);

}  // namespace vyr::relay
