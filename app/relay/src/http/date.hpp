#pragma once
// The Date field the relay adds to the answers that have none.

#include <string>

namespace vyr::relay::detail {

// IMF-fixdate of now.
std::string http_date();

}  // namespace vyr::relay::detail
