#include "error/error.hpp"

#include <gtest/gtest.h>

namespace wardline::error {
namespace {

TEST(ErrorTest, EachKindHasItsStatusCodeAndText) {
  struct Case {
    Error::Kind kind;
    unsigned status;
    std::string_view code;
    std::string_view text;
  };
  const Case cases[] = {
      {Error::Kind::Llm, 502, "LLM_ERROR", "LLM inference error: m"},
      {Error::Kind::Intent, 500, "INTENT_ERROR", "Intent classification error: m"},
      {Error::Kind::Image, 422, "IMAGE_ERROR", "Image processing error: m"},
      {Error::Kind::Timeout, 504, "TIMEOUT_ERROR", "Timeout error: m"},
      {Error::Kind::InvalidRequest, 400, "INVALID_REQUEST", "Invalid request: m"},
      {Error::Kind::Upstream, 502, "UPSTREAM_ERROR", "Upstream error: m"},
      {Error::Kind::Routing, 500, "ROUTING_ERROR", "Routing error: m"},
      {Error::Kind::ToolExecution, 500, "TOOL_EXECUTION_ERROR", "Tool execution error: m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const auto e = Error::message(c.kind, "m");
    EXPECT_EQ(e.status(), c.status);
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.text(), c.text);
  }
  EXPECT_EQ(Error::config(config::ConfigError::validation("x")).status(), 500u);
  EXPECT_EQ(Error::http(client::ClientError{}).status(), 502u);
  EXPECT_EQ(Error::json(JsonError{"bad"}).status(), 400u);
  EXPECT_EQ(Error::io(IoError{std::make_error_code(std::errc::address_in_use), {}}).status(), 500u);
  EXPECT_EQ(Error::message(Error::Kind::InvalidRequest, "").text(), "Invalid request: ");
}

TEST(ErrorTest, ResponseBodyIsCompactEscapedJson) {
  auto response = to_response(Error::upstream("Failed to call upstream: say \"hi\"\nnow"));
  EXPECT_EQ(response.status, 502u);
  EXPECT_EQ(response.headers.get("content-type"), "application/json");
  EXPECT_EQ(response.headers.size(), 1u);
  EXPECT_EQ(
      response.body,
      R"({"error":{"code":"UPSTREAM_ERROR","message":"Upstream error: Failed to call upstream: say \"hi\"\nnow"}})");
}

TEST(ErrorTest, DebugFormNamesKindAndPayload) {
  EXPECT_EQ(Error::upstream("a \"b\"").debug(), R"(Upstream("a \"b\""))");
  EXPECT_EQ(
      Error::config(config::ConfigError::validation("Invalid bind address: invalid socket address syntax")).debug(),
      R"(Config(Validation("Invalid bind address: invalid socket address syntax")))");
  const auto io = Error::io(IoError{std::make_error_code(std::errc::address_in_use), {}});
  EXPECT_TRUE(io.debug().starts_with("Io(Os { code: 98, kind: AddrInUse, message: ")) << io.debug();
}

TEST(ErrorTest, ChainJoinsCausesWithArrows) {
  client::ClientError failure;
  failure.description = "error sending request for url (http://127.0.0.1:9/chat/completions)";
  EXPECT_EQ(error_chain(failure), failure.description);
  failure.causes = {"Couldn't connect to server", "Failed to connect to 127.0.0.1 port 9: Connection refused"};
  EXPECT_EQ(error_chain(failure),
            "error sending request for url (http://127.0.0.1:9/chat/completions) \u2192 Couldn't connect to server "
            "\u2192 Failed to connect to 127.0.0.1 port 9: Connection refused");
}

}  // namespace
}  // namespace wardline::error
