// The fast local road by model name (`routing.local_models`), and the tools a
// request forbids using on the fast local road.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "roads/routing_plan.hpp"
#include "types/chat_codec.hpp"

namespace wardline::server {
namespace {

// Calls plan_route directly, with no server, and checks the road, the reason, the model names and
// the request in the plan it returns. A test builds a config with listing(), writes a chat request
// with body(), parses it with decode() and plans it, often after changing one setting. This name
// must equal the default llm.model, which listing() leaves alone, because a plan for the fast
// local road is expected to carry it.
constexpr std::string_view kLocal = "qwen2-vl-7b-instruct-q4_k_m";

config::Config listing(std::vector<std::string> local_models) {
  config::Config config;
  config.upstreams = {{"anthropic", "https://anthropic.example/v1", std::nullopt, std::nullopt, {"claude-haiku-4-5"}}};
  config.llm.max_context = 400;  // a local budget of 300 tokens, 600 bytes of text
  config.routing.classifier = "careful";
  config.routing.local_models = std::move(local_models);
  return config;
}

// A body that does not parse fails the test but does not stop it: the caller gets an empty
// request, since a function that returns a value cannot use a fatal assertion.
types::ChatCompletionRequest decode(const std::string& body) {
  auto request = types::decode_chat_request(body);
  EXPECT_TRUE(request.has_value()) << (request ? "" : request.error().message);
  return request ? std::move(*request) : types::ChatCompletionRequest{};
}

// Joins the parts without escaping, so messages must already be valid JSON and rest must be empty
// or begin with a comma. With "m", "[]" and ,"n":1 the result is
// {"model":"m","messages":[],"n":1}.
std::string body(std::string_view model, std::string_view messages, std::string_view rest = "") {
  return "{\"model\":\"" + std::string(model) + "\",\"messages\":" + std::string(messages) + std::string(rest) + "}";
}

// The router sends this prompt remote when no pattern matches, so a fast local result for it shows
// that the list decided.
constexpr std::string_view kWork = R"([{"role":"user","content":"design a cache for the orders service"}])";
// Begins with a comma because it is passed as the rest of body().
constexpr std::string_view kTool =
    R"(,"tools":[{"type":"function","function":{"name":"read_file","parameters":{"type":"object"}}}])";

TEST(LocalModels, ListedModelsTakeTheFastRoadWheneverTheGatesAllow) {
  // At two bytes a token this is about 1000 tokens, well over the local budget of 300.
  const std::string big(2000, 'x');
  // The tool call is already answered and the request offers no tools itself, so the history alone
  // must keep it remote, even when the local model serves tools.
  const std::string history =
      R"([{"role":"user","content":"read it"},{"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"read_file","arguments":"{}"}}]},{"role":"tool","tool_call_id":"c1","content":"x"},{"role":"user","content":"design a cache"}])";
  struct Case {
    std::string_view name;
    std::vector<std::string> patterns;
    std::string body;
    // Left empty where the base config will do.
    std::function<void(config::Config&)> adjust;
    Road road;
    std::string_view reason;  // empty: the router's own
    bool local_down = false;
  };
  // A pattern ending in a star matches by prefix, any other must equal the whole name:
  // "claude-haiku-*" takes claude-haiku-4-5, "claude-haiku" does not, and "*" takes every name.
  const Case cases[] = {
      {"an exact name, where the router says remote",
       {"claude-haiku-4-5"},
       body("claude-haiku-4-5", kWork),
       {},
       Road::FastLocal,
       kLocalModelsReason},
      {"a prefix",
       {"gpt-4o", "claude-haiku-*"},
       body("claude-haiku-4-5", kWork),
       {},
       Road::FastLocal,
       kLocalModelsReason},
      {"a prefix is no exact name", {"claude-haiku-*"}, body("claude-sonnet-4-5", kWork), {}, Road::Remote, ""},
      {"an exact name is no prefix", {"claude-haiku"}, body("claude-haiku-4-5", kWork), {}, Road::Remote, ""},
      {"every name", {"*"}, body("claude-haiku-4-5", kWork), {}, Road::FastLocal, kLocalModelsReason},
      {"without fast local intents",
       {"claude-haiku-*"},
       body("claude-haiku-4-5", kWork),
       [](config::Config& c) { c.routing.fast_local_intents.clear(); },
       Road::FastLocal,
       kLocalModelsReason},
      {"the router's own local route keeps its reason",
       {"claude-haiku-*"},
       body("claude-haiku-4-5", R"([{"role":"user","content":"how do i list hidden files"}])"),
       {},
       Road::FastLocal,
       ""},
      {"tools offered", {"claude-haiku-*"}, body("claude-haiku-4-5", kWork, kTool), {}, Road::Remote, ""},
      {"tools offered to a local model that serves them",
       {"claude-haiku-*"},
       body("claude-haiku-4-5", kWork, kTool),
       [](config::Config& c) { c.llm.supports_tools = true; },
       Road::FastLocal,
       kLocalModelsReason},
      {"tool-call history",
       {"claude-haiku-*"},
       body("claude-haiku-4-5", history),
       [](config::Config& c) { c.llm.supports_tools = true; },
       Road::Remote,
       ""},
      {"a conversation over the budget is not trimmed but goes remote",
       {"claude-haiku-*"},
       body("claude-haiku-4-5",
            R"([{"role":"user","content":")" + big +
                R"("},{"role":"assistant","content":"ok"},{"role":"user","content":"design a cache"}])"),
       {},
       Road::Remote,
       ""},
      {"the gates are the careful router's under the keyword router too",
       {"claude-haiku-*"},
       body("claude-haiku-4-5", kWork, kTool),
       [](config::Config& c) { c.routing.classifier = "keywords"; },
       Road::Remote,
       ""},
      {"the local model known to be down",
       {"claude-haiku-*"},
       body("claude-haiku-4-5", kWork),
       {},
       Road::Remote,
       kLocalModelsReason,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new config for each row keeps one row's adjustment out of the next.
    auto config = listing(c.patterns);
    // Calling an empty std::function throws, so it is tested first.
    if (c.adjust) {
      c.adjust(config);
    }
    const auto request = decode(c.body);
    const auto plan = plan_route(config, request, {}, !c.local_down);
    EXPECT_EQ(plan.road, c.road);
    ASSERT_TRUE(plan.classification.has_value());
    // An empty reason asks only that the list did not decide; the router's own wording is left
    // open.
    if (c.reason.empty()) {
      EXPECT_NE(plan.classification->reason, kLocalModelsReason);
    } else {
      EXPECT_EQ(plan.classification->reason, c.reason);
    }
    // With the local model down the list still makes the choice and its reason stays, but the road
    // turns remote and this flag says why.
    EXPECT_EQ(plan.local_unavailable, c.local_down);
    EXPECT_EQ(plan.model, request.model) << "counters and the fallback use the client's name";
    // The plan holds two names: its own model stays the client's, while the request to be sent
    // carries the local name on the fast local road only.
    EXPECT_EQ(plan.request.model, c.road == Road::FastLocal ? kLocal : request.model);
    EXPECT_EQ(plan.request.messages, request.messages) << "whole, never trimmed";
    // Where a fast local request falls back to: the upstream of the client's model name.
    ASSERT_TRUE(plan.upstream.has_value());
    // Compared on every row, so a fast local plan must carry its remote upstream as well.
    EXPECT_EQ(plan.upstream->url, config.resolve_upstream(request.model).url);
  }
}

// The pattern "*" would match both requests, yet an explicit local name and the bypass flag each
// win over it.
TEST(LocalModels, NamingTheLocalModelOrBypassKeepsItsMeaning) {
  auto config = listing({"*"});
  const auto named = plan_route(config, decode(body(kLocal, kWork, kTool)), {});
  EXPECT_EQ(named.road, Road::Local);
  // No classification means the router's verdict played no part in this road.
  EXPECT_FALSE(named.classification.has_value());
  EXPECT_TRUE(named.request.tools.has_value()) << "the client chose the local model, tools and all";

  const auto bypassed = plan_route(config, decode(body("claude-haiku-4-5", kWork)), {.stream = false, .bypass = true});
  EXPECT_EQ(bypassed.road, Road::Bypass);
  EXPECT_EQ(bypassed.request.model, "claude-haiku-4-5");
}

// A side request that keeps the agent's tools but forbids their use goes local
// without them, so a local server that serves no tools can answer it.
TEST(LocalModels, ToolsTheRequestForbidsDoNotGoLocal) {
  const std::string title = body(
      "claude-sonnet-4-5",
      R"([{"role":"system","content":"Summarize this coding conversation in under 50 characters."},{"role":"user","content":"fix the failing test in auth.py"}])",
      std::string(kTool) + R"(,"tool_choice":"none","parallel_tool_calls":false)");
  // No model is listed, so only the router can choose the fast local road here, and HOUSEKEEPING
  // is the one intent allowed to take it.
  config::Config config = listing({});
  config.routing.fast_local_intents = {"HOUSEKEEPING"};

  const auto plan = plan_route(config, decode(title), {});
  // Fatal, because the next line reads the classification without checking that there is one.
  ASSERT_EQ(plan.road, Road::FastLocal);
  EXPECT_EQ(plan.classification->reason, "careful: side request: title");
  EXPECT_FALSE(plan.request.tools.has_value());
  EXPECT_FALSE(plan.request.tool_choice.has_value());
  // The encoded text is searched, so the setting must be gone from what would be sent, not just
  // from the typed fields.
  EXPECT_EQ(types::encode_chat_request(plan.request).find("parallel_tool_calls"), std::string::npos);

  // The same config is changed in place, so the last part has to set this back to false.
  config.llm.supports_tools = true;
  const auto served = plan_route(config, decode(title), {});
  ASSERT_EQ(served.road, Road::FastLocal);
  EXPECT_TRUE(served.request.tools.has_value()) << "a local model that serves tools gets them as sent";
  EXPECT_TRUE(served.request.tool_choice.has_value());

  // Tools the request may use keep it remote.
  config.llm.supports_tools = false;
  // Only tool_choice differs from the request that went local above, so it alone turns the road
  // remote.
  auto allowed = decode(title);
  allowed.tool_choice = types::ToolChoice(std::string("auto"));
  EXPECT_EQ(plan_route(config, allowed, {}).road, Road::Remote);
}

}  // namespace
}  // namespace wardline::server
