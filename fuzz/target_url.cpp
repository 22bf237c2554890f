// The address the user types and the URL parser under it, fed any bytes.
// - parse_target fails only with its three texts; a target's own origin, with its port written out, reads back
//   as the same target, and is a URL in its serialised form.
// - The URL serialiser is stable: a parsed URL's text parses to the same text and the same authority.
// - The query setter leaves a URL that reads back as itself, and setting the same query again changes nothing.
#include "check.hpp"
#include "vyr/relay/target.hpp"
#include "vyr/relay/url.hpp"

namespace {

using namespace vyr::relay;

void check_target(std::string_view address) {
    const auto target = parse_target(address);
    if (!target) {
        VYR_CHECK(target.error() == "adresse vide" || target.error() == "adresse invalide" ||
                  target.error() == "Vyr doit être joint en HTTPS (https://…)");
        return;
    }
    VYR_CHECK(!target->host.empty());
    VYR_CHECK(!target->host.starts_with('[') && !target->host.ends_with(']'));

    const std::string origin = target_origin(*target);
    VYR_CHECK(parse_url_href(origin) == origin + "/");
    // The origin leaves out port 443, which an address without a port does not mean.
    const auto again = parse_target(target->port == 443 ? origin + ":443" : origin);
    VYR_CHECK(again && *again == *target);
}

void check_url(std::string_view input) {
    const auto href = parse_url_href(input);
    const auto authority = parse_url_authority(input);
    if (!href) {
        VYR_CHECK(!authority);
        return;
    }
    VYR_CHECK(parse_url_href(*href) == *href);

    // Only the spelling of a default port (":0443") is lost by serialising.
    const auto authority_again = parse_url_authority(*href);
    VYR_CHECK(authority.has_value() == authority_again.has_value());
    if (authority) {
        VYR_CHECK(authority->scheme == authority_again->scheme);
        VYR_CHECK(authority->username == authority_again->username);
        VYR_CHECK(authority->password == authority_again->password);
        VYR_CHECK(authority->host == authority_again->host);
        VYR_CHECK(authority->port == authority_again->port);
        VYR_CHECK(!authority_again->default_port_named);
    }

    const std::string with_query = set_url_query(*href, input);
    VYR_CHECK(parse_url_href(with_query) == with_query);
    VYR_CHECK(set_url_query(with_query, input) == with_query);
    const std::string without_query = set_url_query(with_query, "");
    VYR_CHECK(parse_url_href(without_query) == without_query);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = vyr::fuzz::as_text(data, size);
    check_target(input);
    check_url(input);
    return 0;
}
