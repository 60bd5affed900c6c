// Pure decisions of the server: routing gates, trimming, addresses, origins,
// counters and the model list.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "roads/road_support.hpp"
#include "roads/routing_plan.hpp"
#include "server/endpoints.hpp"
#include "server/server.hpp"
#include "views/stats.hpp"

namespace wardline::server {
namespace {

using types::ChatMessage;
using types::MessageRole;

ChatMessage msg(MessageRole role, std::size_t bytes, char fill = 'x') {
  ChatMessage m;
  m.role = role;
  m.content = std::string(bytes, fill);
  return m;
}

TEST(TruncateForLocalTest, KeepsSystemAndNewestFittingFromFirstUser) {
  // Allowance 2000 - 1000 = 1000: the last user (300) and the assistant (500)
  // fit, the first user (700) does not; the assistant then leads and is cut.
  const std::vector<ChatMessage> messages = {msg(MessageRole::System, 1000, 's'), msg(MessageRole::User, 500, 'a'),
                                             msg(MessageRole::Assistant, 300, 'b'), msg(MessageRole::User, 100, 'c')};
  const auto kept = truncate_for_local(messages, 1000);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0], messages[0]);
  EXPECT_EQ(kept[1], messages[3]);
}

TEST(TruncateForLocalTest, EdgeCases) {
  struct Case {
    std::string_view name;
    std::vector<ChatMessage> messages;
    std::uint64_t budget;
    std::vector<std::size_t> want;  // indexes of the input, in result order
  };
  const Case cases[] = {
      {"empty list", {}, 1000, {}},
      {"system part over allowance keeps only system",
       {msg(MessageRole::System, 3000), msg(MessageRole::User, 1)},
       1000,
       {0}},
      {"nothing fits without system", {msg(MessageRole::User, 1801)}, 1000, {}},
      {"total equal to allowance keeps", {msg(MessageRole::User, 1800)}, 1000, {0}},
      {"system in the middle moves to the front",
       {msg(MessageRole::User, 1), msg(MessageRole::System, 1), msg(MessageRole::User, 1)},
       1000,
       {1, 0, 2}},
      {"only assistant and tool fit",
       {msg(MessageRole::System, 1), msg(MessageRole::User, 5000), msg(MessageRole::Assistant, 1),
        msg(MessageRole::Tool, 1)},
       1000,
       {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto kept = truncate_for_local(c.messages, c.budget);
    ASSERT_EQ(kept.size(), c.want.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
      EXPECT_EQ(kept[i], c.messages[c.want[i]]);
    }
  }
}

TEST(FastLocalGateTest, IntentListThresholdAndLocalModel) {
  config::Config config;
  config.routing.fast_local_intents = {"shell", "Meta"};
  config.routing.confidence_threshold = 0.8F;
  const types::IntentClassification shell{types::Intent::Shell, 0.8F, ""};
  const types::IntentClassification debug{types::Intent::Debug, 0.9F, ""};
  EXPECT_TRUE(fast_local_eligible(config, "gpt-4o", shell)) << "equal confidence passes, case ignored";
  EXPECT_FALSE(fast_local_eligible(config, "gpt-4o", debug));
  EXPECT_FALSE(fast_local_eligible(config, config.llm.model, shell)) << "the local model itself is never rewritten";
  config.routing.confidence_threshold = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(fast_local_eligible(config, "gpt-4o", shell));
  config.routing.confidence_threshold = 0.81F;
  EXPECT_FALSE(fast_local_eligible(config, "gpt-4o", shell));
}

TEST(HeadersRuleTest, AuthorizationAndBypass) {
  struct Case {
    std::string_view name, value;
    bool kept;
  };
  const Case auth[] = {
      {"bearer", "Bearer sk-1", true},
      {"empty", "", true},
      {"tab", "Bearer\tx", true},
      {"latin-1 byte", "Bearer \xE9", false},
      {"delete byte", "Bearer \x7F", false},
  };
  for (const auto& c : auth) {
    SCOPED_TRACE(c.name);
    http::Headers h;
    h.add("Authorization", c.value);
    const auto got = client_authorization(h);
    EXPECT_EQ(got.has_value(), c.kept);
    if (got) {
      EXPECT_EQ(*got, c.value);
    }
  }
  EXPECT_FALSE(client_authorization(http::Headers{}).has_value());

  const std::pair<std::string_view, bool> bypass[] = {{"true", true}, {"TRUE", true}, {"tRuE", true},
                                                      {"1", false},   {"yes", false}, {" true", false}};
  for (const auto& [value, want] : bypass) {
    SCOPED_TRACE(value);
    http::Headers h;
    h.add("x-wardline-bypass", value);
    EXPECT_EQ(bypass_requested(h), want);
  }
}

TEST(ProbeTargetTest, HostAndThePortTheRequestUses) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://api.example.com/v1", "api.example.com:443"},
      {"http://api.example.com/v1", "api.example.com:80"},
      {"https://api.example.com", "api.example.com:443"},
      {"http://10.0.0.5:8000/v1", "10.0.0.5:8000"},
      {"http://[::1]:8000/v1", "[::1]:8000"},
      {"https://[2001:db8::1]/v1", "[2001:db8::1]:443"},
      {"https://user:secret@host.example/v1", "host.example:443"},
  };
  for (const auto& [url, want] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(probe_target(url), want);
  }
}

TEST(ModelsUrlTest, WhereTheLocalServerListsItsModels) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"http://127.0.0.1:8081/v1/chat/completions", "http://127.0.0.1:8081/v1/models"},
      {"http://localhost:11434/api/v1/chat/completions?x=1", "http://localhost:11434/api/v1/models"},
      {"http://127.0.0.1:8081/completion", "http://127.0.0.1:8081/v1/models"},
      {"http://127.0.0.1:8081", "http://127.0.0.1:8081/v1/models"},
  };
  for (const auto& [endpoint, want] : cases) {
    SCOPED_TRACE(endpoint);
    EXPECT_EQ(models_url(endpoint), want);
  }
}

TEST(BindAddressTest, NumericAddressesOnly) {
  EXPECT_EQ(parse_bind_address("127.0.0.1:8080")->port(), 8080);
  EXPECT_TRUE(parse_bind_address("[::1]:8080")->address().is_v6());
  for (std::string_view bad : {"localhost:8080", "127.0.0.1", "127.0.0.1:99999", "::1:80", "[::1]", "1.2.3.4:x", ""}) {
    SCOPED_TRACE(bad);
    auto parsed = parse_bind_address(bad);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().debug(), R"(Config(Validation("Invalid bind address: invalid socket address syntax")))");
  }
}

TEST(OriginTest, LoopbackAndListedOriginsOnly) {
  config::ServerConfig server;
  server.allowed_origins = {"https://App.Example.com"};
  const std::pair<std::string_view, bool> cases[] = {
      {"http://localhost:3000", true},
      {"http://LOCALHOST", true},
      {"http://app.localhost:5173", true},
      {"http://127.0.0.1:8080", true},
      {"http://127.1.2.3", true},
      {"http://[::1]:8080", true},
      {"https://app.example.com", true},
      {"https://evil.example.com", false},
      {"http://localhost.evil.com", false},
      {"http://127.0.0.1.evil.com", false},
      {"null", false},
      {"http://user@localhost", false},
  };
  for (const auto& [origin, want] : cases) {
    SCOPED_TRACE(origin);
    EXPECT_EQ(origin_allowed(origin, server), want);
  }
  server.allowed_origins = {"*"};
  EXPECT_TRUE(origin_allowed("https://evil.example.com", server));
}

TEST(HostTest, LoopbackBoundAndListedHostsOnly) {
  struct Case {
    std::string_view name;
    std::string_view bind;
    std::vector<std::string> allowed;
    std::string_view host;
    bool want;
  };
  const Case cases[] = {
      {"loopback name", "127.0.0.1:8080", {}, "localhost:8080", true},
      {"loopback name, any case, absolute", "127.0.0.1:8080", {}, "LocalHost.:8080", true},
      {"loopback subdomain", "127.0.0.1:8080", {}, "app.localhost", true},
      {"loopback range", "127.0.0.1:8080", {}, "127.255.0.1:1", true},
      {"IPv6 loopback", "127.0.0.1:8080", {}, "[::1]:8080", true},
      {"IPv6 loopback, long form", "127.0.0.1:8080", {}, "[0:0:0:0:0:0:0:1]", true},
      {"empty Host", "127.0.0.1:8080", {}, "", true},
      {"foreign name", "127.0.0.1:8080", {}, "evil.example", false},
      {"foreign absolute name", "127.0.0.1:8080", {}, "evil.example.", false},
      {"loopback name as a prefix", "127.0.0.1:8080", {}, "localhost.evil.example", false},
      {"unbracketed IPv6", "127.0.0.1:8080", {}, "::1", false},
      {"unclosed bracket", "127.0.0.1:8080", {}, "[::1", false},
      {"bound LAN address", "192.168.1.20:8080", {}, "192.168.1.20:8080", true},
      {"bound LAN address, other port", "192.168.1.20:8080", {}, "192.168.1.20", true},
      {"another LAN address", "192.168.1.20:8080", {}, "192.168.1.21:8080", false},
      {"bound IPv6 address", "[fe80::1]:8080", {}, "[FE80::1]:8080", true},
      {"wildcard bind names no host", "0.0.0.0:8080", {}, "0.0.0.0:8080", false},
      {"wildcard bind does not allow a LAN address", "0.0.0.0:8080", {}, "192.168.1.20:8080", false},
      {"IPv6 wildcard bind", "[::]:8080", {}, "[::]", false},
      {"listed name, case and port ignored", "0.0.0.0:8080", {"Wardline.LAN:1"}, "wardline.lan:8080", true},
      {"listed address", "0.0.0.0:8080", {"192.168.1.20"}, "192.168.1.20:8080", true},
      {"unlisted name", "0.0.0.0:8080", {"wardline.lan"}, "wardline.lan.evil.example", false},
      {"star allows every host", "127.0.0.1:8080", {"*"}, "evil.example", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::ServerConfig server;
    server.bind = c.bind;
    server.allowed_hosts = c.allowed;
    EXPECT_EQ(host_allowed(c.host, server), c.want) << c.host;
  }
}

TEST(StatsTest, RecordOperationsAndBypassAdditions) {
  Stats stats;
  stats.record_bypass("m", 10, 5);
  stats.record_stream("s");
  stats.record_llm_stream("s");
  stats.record_llm("l", 1, 2);
  stats.record_remote("M", 3, 4);

  const auto counters = stats.snapshot();
  EXPECT_EQ(counters.bypass_requests, 1u);
  EXPECT_EQ(counters.remote_requests, 1u);
  EXPECT_EQ(counters.remote_input_tokens, 13u);
  EXPECT_EQ(counters.per_model.at("m"), (ModelStats{1, 10, 5, 0}));
  EXPECT_EQ(counters.per_model.at("M"), (ModelStats{1, 3, 4, 0})) << "names differ by case";
  EXPECT_EQ(counters.per_model.at("s"), (ModelStats{0, 0, 0, 2}));
  EXPECT_EQ(counters.per_model.at("l"), (ModelStats{1, 1, 2, 0}));

  json::Object report;
  stats.report_into(report);
  EXPECT_EQ(json::write(report.at("remote")),
            R"({"bypass_requests":1,"input_tokens":13,"output_tokens":9,"requests":1,"stream_input_tokens":0,)"
            R"("stream_mid_errors":0,"stream_output_tokens":0,"stream_requests":1,"total_input_tokens":13,)"
            R"("total_output_tokens":9,"total_tokens":22})");
  EXPECT_EQ(json::write(report.at("local")), R"({"input_tokens_estimated":0,"requests":0})");
}

TEST(ModelsListTest, LocalFirstThenFirstOwnerWins) {
  config::Config config;
  config.upstreams = {
      {"a", "https://a/v1", std::nullopt, std::nullopt, {"x", config.llm.model, "y"}},
      {"b", "https://b/v1", std::nullopt, std::nullopt, {"y", "z"}},
      {"c", "https://c/v1", std::nullopt, std::nullopt, {}},
  };
  EXPECT_EQ(
      json::write(build_models_list(config)),
      R"({"data":[{"created":1700000000,"id":"qwen2-vl-7b-instruct-q4_k_m","object":"model","owned_by":"wardline-local"},)"
      R"({"created":1700000000,"id":"x","object":"model","owned_by":"a"},)"
      R"({"created":1700000000,"id":"y","object":"model","owned_by":"a"},)"
      R"({"created":1700000000,"id":"z","object":"model","owned_by":"b"}],"object":"list"})");
}

TEST(StatusTextTest, NumberAndReasonPhrase) {
  EXPECT_EQ(status_text(200), "200 OK");
  EXPECT_EQ(status_text(401), "401 Unauthorized");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

}  // namespace
}  // namespace wardline::server
