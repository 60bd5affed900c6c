// What a web page in the user's browser may ask of the proxy: the Host,
// Origin and Sec-Fetch-Site checks, over both client protocols.
#include <stdlib.h>

#include <filesystem>

#include "json/reader.hpp"
#include "ledger/database.hpp"
#include "server/proxy_fixture.hpp"

namespace wardline::server::testing {
namespace {

namespace fs = std::filesystem;

class BrowserChecks : public ProxyTest {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/wardline-browser-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    proxy.reset();
    fs::remove_all(dir_);
  }

  // A proxy that records every exchange, with an upstream that holds a key.
  void start_recording(const std::function<void(config::Config&)>& adjust = {}) {
    start([&](config::Config& c) {
      c.ledger.enabled = true;
      c.ledger.path = (dir_ / "ledger.db").native();
      c.upstreams = {{"main", upstream.url("/v1"), "sk-upstream-secret", std::nullopt, {"gpt-4o"}}};
      if (adjust) {
        adjust(c);
      }
    });
    upstream.set_default(test::ScriptedResponse::json(200, R"({"id":"x","object":"model"})"));
  }

  // The rows the ledger holds once the proxy stopped (its stop commits).
  std::int64_t recorded() {
    proxy.reset();
    auto db = ledger::open_for_reading(dir_ / "ledger.db");
    if (!db) {
      return 0;
    }
    auto n = db->scalar("SELECT COUNT(*) FROM outcomes");
    return n ? *n : -1;
  }

  std::string host_field() const { return GetParam() == Protocol::Http1 ? "host" : ":authority"; }

  fs::path dir_;
};

// An <img>, a <script>, a link or a form of another site sends no Origin:
// only Sec-Fetch-Site tells such a request from an SDK's.
TEST_P(BrowserChecks, PagesOfOtherSitesAreRefusedBeforeAnythingIsForwardedOrRecorded) {
  start_recording([](config::Config& c) {
    c.server.allowed_origins = {"https://ok.example"};
    c.server.allowed_hosts = {"wardline.lan"};
  });
  const test::Fields cross = {{"sec-fetch-site", "cross-site"}};
  struct Case {
    std::string_view name;
    std::string_view method, path;
    test::Fields fields;
    unsigned want;  // 403: refused as the site's
  };
  const Case cases[] = {
      {"an image naming a model", "GET", "/v1/models/gpt-x%1b%5b2J", cross, 403},
      {"a link to the API", "GET", "/v1/embeddings", cross, 403},
      {"a form posting a chat", "POST", "/v1/chat/completions", cross, 403},
      {"/stats", "GET", "/stats", cross, 403},
      {"/metrics", "GET", "/metrics", cross, 403},
      {"/status.json", "GET", "/status.json", cross, 403},
      {"/ledger.json", "GET", "/ledger.json?range=30d", cross, 403},
      {"/health", "GET", "/health", cross, 403},
      {"any case", "GET", "/stats", {{"sec-fetch-site", "Cross-Site"}}, 403},
      {"same site, no Origin, a listed host",
       "GET",
       "/v1/models/gpt-x",
       {{"sec-fetch-site", "same-site"}, {host_field(), "wardline.lan:8080"}},
       403},
      {"the status page from a link", "GET", "/", cross, 200},
      {"an allowed origin's page",
       "GET",
       "/stats",
       {{"sec-fetch-site", "cross-site"}, {"origin", "https://ok.example"}},
       200},
      {"a loopback origin's page",
       "GET",
       "/stats",
       {{"sec-fetch-site", "cross-site"}, {"origin", "http://localhost:3000"}},
       200},
      {"same site, no Origin, a loopback host", "GET", "/stats", {{"sec-fetch-site", "same-site"}}, 200},
      {"same site, an allowed Origin, a listed host",
       "GET",
       "/stats",
       {{"sec-fetch-site", "same-site"}, {host_field(), "wardline.lan"}, {"origin", "https://ok.example"}},
       200},
      {"the proxy's own page", "GET", "/stats", {{"sec-fetch-site", "same-origin"}}, 200},
      {"an address typed or bookmarked", "GET", "/stats", {{"sec-fetch-site", "none"}}, 200},
      {"a value not known yet", "GET", "/stats", {{"sec-fetch-site", "elsewhere"}}, 200},
      {"an SDK or curl", "GET", "/stats", {}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto headers = c.fields;
    if (c.method == "POST") {
      headers.emplace_back("content-type", "application/json");
    }
    auto r = send(c.method, c.path, headers, c.method == "POST" ? R"({"model":"gpt-4o","messages":[]})" : "");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, c.want) << r->body;
    if (c.want == 403) {
      const std::string site = c.fields[0].second == "same-site" ? "same-site" : "cross-site";
      EXPECT_EQ(r->header("content-type"), "application/json");
      EXPECT_EQ(r->body, R"({"error":{"message":"Site not allowed: )" + site +
                             R"(","type":"permission_error","param":null,"code":"SITE_NOT_ALLOWED"}})");
      EXPECT_EQ(r->header("access-control-allow-origin"), "*");
    }
  }
  const auto refused = logs.starting_with("Refused GET /v1/models/gpt-x%1b%5b2J from a cross-site page: not allowed");
  ASSERT_EQ(refused.size(), 1u) << logs.dump();
  EXPECT_EQ(refused[0].level, log::Level::Warn);
  EXPECT_EQ(logs.starting_with("Refused GET /v1/models/gpt-x from a same-site page: not allowed").size(), 1u);
  EXPECT_EQ(upstream.request_count(), 0u) << "nothing was forwarded, with the upstream's key or without";
  EXPECT_EQ(recorded(), 0) << "nothing was recorded";
}

// allowed_origins: ["*"] lets every page call, with an Origin or without.
TEST_P(BrowserChecks, AStarInAllowedOriginsLetsEveryPageCall) {
  start_recording([](config::Config& c) { c.server.allowed_origins = {"*"}; });
  auto r = send("GET", "/v1/models/gpt-x", {{"sec-fetch-site", "cross-site"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200u) << r->body;
  EXPECT_EQ(upstream.request_count(), 1u);
  EXPECT_EQ(recorded(), 1);
}

// The refusals quote the Host or Origin sent; their JSON stays valid UTF-8
// whatever bytes came.
TEST_P(BrowserChecks, RefusalsQuoteWhatWasSentAsValidUtf8) {
  start_recording();
  struct Case {
    std::string_view name;
    test::Fields fields;
    std::string want;
  };
  std::vector<Case> cases = {
      {"origin", {{"origin", "https://\xff\xfe.example"}}, "Origin not allowed: https://\uFFFD\uFFFD.example"},
  };
  // HTTP/2 refuses such bytes in :authority before the proxy sees them.
  if (GetParam() == Protocol::Http1) {
    cases.push_back({"host", {{"host", "evil\xc3.example"}}, "Host not allowed: evil\uFFFD.example"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = send("GET", "/stats", c.fields);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 403u);
    const auto doc = json::parse(r->body);
    ASSERT_TRUE(doc) << r->body;
    EXPECT_EQ(doc->find("error")->find("message")->as_string(), c.want);
  }
}

INSTANTIATE_TEST_SUITE_P(Protocols, BrowserChecks, ::testing::Values(Protocol::Http1, Protocol::Http2), protocol_name);

}  // namespace
}  // namespace wardline::server::testing
