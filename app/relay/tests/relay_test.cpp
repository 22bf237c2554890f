#include <gtest/gtest.h>

#include "runtime.hpp"
#include "vyr/relay/relay.hpp"
#include "vyr/test/http_bastion.hpp"
#include "vyr/test/http_client.hpp"

namespace vyr::relay {
namespace {

using test::Certificate;
using test::HttpBastion;

TEST(RelaySmoke, ForwardsAGetAndRewritesTheHost) {
    const auto cert = Certificate::generate();
    HttpBastion bastion(cert);
    testing::Runtime runtime;
    auto handle = runtime.run(start_relay({"127.0.0.1", bastion.port()}, cert.fingerprint, 0, {}));
    ASSERT_TRUE(handle.has_value()) << handle.error();
    const auto port = handle->listen_addr.port();
    auto res = test::http_get(port, "/hello?x=1", handle->shared->local_authority,
                              {{"Referer", "http://x/"}, {"Origin", "http://127.0.0.1"}, {"Cookie", "vyr_session=abc; a=b"}});
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->result_int(), 200u);
    EXPECT_EQ(res->body(), "ok");
    ASSERT_TRUE(bastion.wait_for_requests(1));
    const auto recorded = bastion.requests().at(0);
    EXPECT_EQ(recorded.target, "/hello?x=1");
    EXPECT_EQ(recorded.values("host"), std::vector<std::string>{"127.0.0.1:" + std::to_string(bastion.port())});
    EXPECT_TRUE(recorded.values("referer").empty());
    EXPECT_EQ(recorded.values("cookie"), std::vector<std::string>{"__Host-vyr_session=abc; a=b"});
    for (auto& [n, v] : recorded.headers) std::cerr << n << ": " << v << "\n";
    stop_relay(std::move(*handle));
}

}  // namespace
}  // namespace vyr::relay
