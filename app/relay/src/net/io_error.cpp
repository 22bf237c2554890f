/*
 * Turns an error code into text: system and generic errors use the runtime's OS error text, and
 * other categories use their own message.
 */
#include "vyr/relay/io_error.hpp"

#include "vyr/runtime/os_error.hpp"

namespace vyr::relay {

std::string io_error_text(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
        return runtime::os_error_text(ec.value());
    return ec.message();
}

}  // namespace vyr::relay
