#include "roads/error_response.hpp"

#include <gtest/gtest.h>

#include "http/connection.hpp"

namespace wardline::server {
namespace {

TEST(ErrorResponseTest, BodyIsCompactEscapedJson) {
  auto response = to_response(error::Error::upstream("Failed to call upstream: say \"hi\"\nnow"));
  EXPECT_EQ(response.status, 502u);
  EXPECT_EQ(response.headers.get("content-type"), "application/json");
  EXPECT_EQ(response.headers.size(), 1u);
  EXPECT_EQ(response.body,
            R"({"error":{"message":"Upstream error: Failed to call upstream: say \"hi\"\nnow","type":"server_error",)"
            R"("param":null,"code":"UPSTREAM_ERROR"}})");
}

// The transport writes its one JSON answer itself; it has the same shape.
TEST(ErrorResponseTest, ServerBusyBodyHasTheSameShape) {
  EXPECT_EQ(error_answer(503, "Too many request bodies in flight; retry shortly", "SERVER_BUSY").body,
            http::detail::kServerBusyBody);
}

TEST(ErrorResponseTest, ConfigFailureKeepsTheConfigurationTexts) {
  const auto error = config_failure(config::ConfigError::validation("Invalid bind address: x"));
  EXPECT_EQ(error.status(), 500u);
  EXPECT_EQ(error.text(), "Configuration error: Invalid configuration: Invalid bind address: x");
  EXPECT_EQ(error.debug(), R"(Config(Validation("Invalid bind address: x")))");
}

TEST(ErrorResponseTest, ChainJoinsCausesWithArrows) {
  client::ClientError failure;
  failure.description = "error sending request for url (http://127.0.0.1:9/chat/completions)";
  EXPECT_EQ(error_chain(failure), failure.description);
  failure.causes = {"Couldn't connect to server", "Failed to connect to 127.0.0.1 port 9: Connection refused"};
  EXPECT_EQ(error_chain(failure),
            "error sending request for url (http://127.0.0.1:9/chat/completions) \u2192 Couldn't connect to server "
            "\u2192 Failed to connect to 127.0.0.1 port 9: Connection refused");
}

}  // namespace
}  // namespace wardline::server
