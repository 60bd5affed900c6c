// The routing plan: one table over every branch of the routing rules.
#include "roads/routing_plan.hpp"

#include <gtest/gtest.h>

#include "types/chat_codec.hpp"

namespace wardline::server {
namespace {

// Builds a fresh config with one upstream that lists only gpt-4o. A row whose model is not listed,
// such as "mystery", is expected to go to the default upstream instead.
config::Config plan_config() {
  config::Config config;
  config.upstreams = {{"main", "https://main.example/v1", std::string("sk-main"), std::nullopt, {"gpt-4o"}}};
  config.llm.max_context = 400;  // a local budget of 300 tokens, 600 bytes of text
  return config;
}

// A body that does not decode marks the test as failed but does not stop it: the caller gets an
// empty request and the remaining rows still run.
types::ChatCompletionRequest decode(std::string_view body) {
  auto request = types::decode_chat_request(body);
  EXPECT_TRUE(request.has_value()) << (request ? "" : request.error().message);
  return request ? std::move(*request) : types::ChatCompletionRequest{};
}

TEST(RoutingPlanTest, EveryBranchOfTheRules) {
  // At 2000 bytes this is well over the 600 bytes of text the local budget allows. In an older
  // assistant turn it can be trimmed away, so the request still goes local; inside the last user
  // turn there is nothing left to drop, so the plan is over budget and goes remote.
  const std::string big(2000, 'x');
  struct Case {
    std::string_view name;
    // An owning string, because some rows join their body with big at run time and a view of that
    // temporary would dangle.
    std::string body;
    // Rows fill this in the order stream, bypass: {false, true} is a plain request that asks for
    // bypass, {true, true} a stream that asks for it too.
    RequestFlags flags;
    // Left empty when the row uses plan_config() unchanged.
    std::function<void(config::Config&)> adjust;
    Road road;
    std::string_view sent_model;  // the model of the request that goes out
    std::string_view upstream;    // empty: no upstream in the plan
    std::size_t sent_messages;    // messages that go out
    // True when a classification was made, whatever road it led to: the row below the threshold
    // has one and still goes remote.
    bool classified;
    bool over_budget;
    // True on the fast local rows and on the local row whose developer message changes role, where
    // what goes out may differ from what the client sent.
    bool keeps_received;
    // Must stay last: its default lets rows that do not care about the local server leave it out
    // of their positional initializers.
    bool local_down = false;  // the local model server is known to be down
  };
  // Several rows send the same "list the files" and change one condition, so the road shows the
  // effect of that condition: with no flags it goes fast local, with the bypass flag it takes
  // Bypass, and with the threshold raised to 0.85 it is classified but stays remote.
  const Case cases[] = {
      {"remote: classified, not a fast intent",
       R"({"model":"gpt-4o","messages":[{"role":"user","content":"design a cache"}]})",
       {},
       {},
       Road::Remote,
       "gpt-4o",
       "https://main.example/v1",
       1,
       true,
       false,
       false},
      {"remote: an unlisted model goes to the default upstream",
       R"({"model":"mystery","messages":[{"role":"user","content":"design a cache"}]})",
       {},
       {},
       Road::Remote,
       "mystery",
       "https://api.openai.com/v1",
       1,
       true,
       false,
       false},
      {"bypass: not classified even when it would go local",
       R"({"model":"gpt-4o","messages":[{"role":"user","content":"list the files"}]})",
       {false, true},
       {},
       Road::Bypass,
       "gpt-4o",
       "https://main.example/v1",
       1,
       false,
       false,
       false},
      {"bypass: even naming the local model",
       R"({"model":"qwen2-vl-7b-instruct-q4_k_m","messages":[{"role":"user","content":"hi"}]})",
       {false, true},
       {},
       Road::Bypass,
       "qwen2-vl-7b-instruct-q4_k_m",
       "https://api.openai.com/v1",
       1,
       false,
       false,
       false},
      {"fast local: a shell question, renamed and trimmed to the last user turn; keeps the upstream to fall back to",
       R"({"model":"gpt-4o","messages":[{"role":"user","content":"hello"},{"role":"assistant","content":")" + big +
           R"("},{"role":"user","content":"list the files"}]})",
       {},
       {},
       Road::FastLocal,
       "qwen2-vl-7b-instruct-q4_k_m",
       "https://main.example/v1",
       1,
       true,
       false,
       true},
      {"local model down: what would go local goes remote whole",
       R"({"model":"gpt-4o","messages":[{"role":"user","content":"hello"},{"role":"assistant","content":")" + big +
           R"("},{"role":"user","content":"list the files"}]})",
       {},
       {},
       Road::Remote,
       "gpt-4o",
       "https://main.example/v1",
       3,
       true,
       false,
       false,
       true},
      {"local model down: naming it still goes there",
       R"({"model":"qwen2-vl-7b-instruct-q4_k_m","messages":[{"role":"user","content":"list the files"}]})",
       {},
       {},
       Road::Local,
       "qwen2-vl-7b-instruct-q4_k_m",
       "",
       1,
       false,
       false,
       false,
       true},
      {"fast local stream: keeps the upstream to fall back to",
       R"({"model":"gpt-4o","stream":true,"messages":[{"role":"user","content":"list the files"}]})",
       {true, false},
       {},
       Road::FastLocal,
       "qwen2-vl-7b-instruct-q4_k_m",
       "https://main.example/v1",
       1,
       true,
       false,
       true},
      {"stream ignores bypass",
       R"({"model":"gpt-4o","stream":true,"messages":[{"role":"user","content":"list the files"}]})",
       {true, true},
       {},
       Road::FastLocal,
       "qwen2-vl-7b-instruct-q4_k_m",
       "https://main.example/v1",
       1,
       true,
       false,
       true},
      {"over budget: nothing fits, so remote",
       R"({"model":"gpt-4o","messages":[{"role":"user","content":"list the files )" + big + R"("}]})",
       {},
       {},
       Road::Remote,
       "gpt-4o",
       "https://main.example/v1",
       1,
       true,
       true,
       false},
      {"below the threshold stays remote",
       R"({"model":"gpt-4o","messages":[{"role":"user","content":"list the files"}]})",
       {},
       [](config::Config& c) { c.routing.confidence_threshold = 0.85F; },
       Road::Remote,
       "gpt-4o",
       "https://main.example/v1",
       1,
       true,
       false,
       false},
      {"no fast intents: not classified",
       R"({"model":"gpt-4o","messages":[{"role":"user","content":"list the files"}]})",
       {},
       [](config::Config& c) { c.routing.fast_local_intents.clear(); },
       Road::Remote,
       "gpt-4o",
       "https://main.example/v1",
       1,
       false,
       false,
       false},
      {"local: names the local model, whole and not classified",
       R"({"model":"qwen2-vl-7b-instruct-q4_k_m","messages":[{"role":"user","content":"a"},{"role":"user","content":"list the files"}]})",
       {},
       {},
       Road::Local,
       "qwen2-vl-7b-instruct-q4_k_m",
       "",
       2,
       false,
       false,
       false},
      {"local: developer messages go as system messages, the client's kept",
       R"({"model":"qwen2-vl-7b-instruct-q4_k_m","stream":true,"messages":[{"role":"developer","content":"d"},{"role":"user","content":"x"}]})",
       {true, false},
       {},
       Road::Local,
       "qwen2-vl-7b-instruct-q4_k_m",
       "https://api.openai.com/v1",
       2,
       false,
       false,
       true},
      {"careful router: agent context is not a shell question",
       R"({"model":"gpt-4o","messages":[{"role":"user","content":"<environment_details>ls -la\nrun tests</environment_details>\nrefactor the parser"}]})",
       {},
       [](config::Config& c) { c.routing.classifier = "careful"; },
       Road::Remote,
       "gpt-4o",
       "https://main.example/v1",
       1,
       true,
       false,
       false},
  };
  for (const auto& c : cases) {
    // Adds the row's name to each failure below, which would otherwise point only at a shared
    // line.
    SCOPED_TRACE(c.name);
    auto config = plan_config();
    // Calling an empty std::function throws, so rows without an adjustment skip it. The config is
    // rebuilt for each row, so a change never reaches the next one.
    if (c.adjust) {
      c.adjust(config);
    }
    const auto request = decode(c.body);
    // The last argument says that the local server is available, hence the negation.
    const auto plan = plan_route(config, request, c.flags, !c.local_down);
    EXPECT_EQ(plan.road, c.road);
    EXPECT_EQ(plan.model, request.model) << "counters and fallback use the client's name";
    // On a fast local row this differs from plan.model: the plan keeps "gpt-4o" while the outgoing
    // request names the local model.
    EXPECT_EQ(plan.request.model, c.sent_model);
    EXPECT_EQ(plan.request.messages.size(), c.sent_messages);
    EXPECT_EQ(plan.upstream ? plan.upstream->url : "", c.upstream);
    EXPECT_EQ(plan.classification.has_value(), c.classified);
    EXPECT_EQ(plan.over_budget, c.over_budget);
    // Set only when the outage changed the road. Of the two rows with the server down, the one
    // sent remote expects true; the one naming the local model stays on Local and expects false.
    EXPECT_EQ(plan.local_unavailable, c.local_down && c.road == Road::Remote);
    EXPECT_EQ(plan.received.has_value(), c.keeps_received);
    if (plan.received) {
      EXPECT_EQ(*plan.received, request.messages) << "the client's messages, as sent";
    }
    // A developer message may go out only when the plan is not local, so remote roads can pass the
    // role through.
    for (const auto& m : plan.request.messages) {
      EXPECT_TRUE(!plan.local() || m.role != types::MessageRole::Developer);
    }
    // The key is checked only for the configured upstream; rows that reach the default one make no
    // claim about its key.
    if (plan.upstream && plan.upstream->url == "https://main.example/v1") {
      EXPECT_EQ(plan.upstream->api_key, "sk-main");
    }
  }
}

// Pins the exact names, including the fallback's, which belongs to no Road value and differs from
// all four road names.
TEST(RoutingPlanTest, RouteNames) {
  EXPECT_EQ(route_name(Road::Remote), "remote");
  EXPECT_EQ(route_name(Road::Bypass), "bypass");
  EXPECT_EQ(route_name(Road::FastLocal), "fast-local");
  EXPECT_EQ(route_name(Road::Local), "local");
  EXPECT_EQ(kFallbackRoute, "fallback-remote");
}

}  // namespace
}  // namespace wardline::server
