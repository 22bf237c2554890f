// What the exchange templates share that depends on no stream.

#include "exchange.hpp"

#include <ctime>

namespace vyr::relay::detail {

// IMF-fixdate, spelled out by hand: the program's locale must not translate day and month names.
std::string http_date() {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char text[40];
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                  kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

std::size_t head_length(const http::request_header<>& head) {
    // Method, target and version with their spaces and line end, then each field with ": " and its line end.
    std::size_t length = head.method_string().size() + head.target().size() + 12;
    for (const auto& field : head) length += field.name_string().size() + field.value().size() + 4;
    return length + 2;
}

bool expects_continue(const http::request_header<>& head) {
    const auto expect = head.find(http::field::expect);
    return head.version() == 11 && expect != head.end() && beast::iequals(expect->value(), "100-continue");
}

}  // namespace vyr::relay::detail
