// The local model servers people run, each speaking its own wire shapes:
// found without configuration (`llm.endpoint: auto`, `llm.model: auto`), the
// window each really uses made the local budget, and their ways of saying
// "still loading" and "does not fit" sent remote.
#include <mutex>

#include <fmt/format.h>

#include "base/version.hpp"
#include "json/reader.hpp"
#include "server/proxy_fixture.hpp"

namespace wardline::server::testing {
namespace {

using test::Chunk;
using test::ScriptedResponse;

enum class Kind { LlamaCpp, Ollama, LmStudio, Vllm };

// A chat completion as the local server answers it.
std::string completion(std::string_view id) {
  return fmt::format(
      R"({{"id":"{}","object":"chat.completion","choices":[{{"index":0,"message":{{"role":"assistant","content":"ls"}},)"
      R"("finish_reason":"stop"}}],"usage":{{"prompt_tokens":5,"completion_tokens":1}}}})",
      id);
}

// A fake local server of `kind`: its models list, /api/ps or /props as that
// server answers them, and chat completions; `window` is what it says of its
// window (Ollama's context_length, none when 0; llama.cpp's n_ctx; vLLM's
// max_model_len). Chat requests get `chat` when set.
struct FakeServer {
  FakeServer(Kind kind, std::uint64_t window = 0) : kind(kind), window(window) {}

  Kind kind;
  std::uint64_t window = 0;
  std::function<ScriptedResponse(const test::RecordedRequest&)> chat;

  std::string model() const {
    switch (kind) {
      case Kind::LlamaCpp:
        return "qwen2.5-7b-instruct-q4_k_m.gguf";
      case Kind::Ollama:
        return "qwen2.5-coder:7b";
      case Kind::LmStudio:
        return "qwen2.5-7b-instruct";
      case Kind::Vllm:
        break;
    }
    return "Qwen/Qwen2.5-7B-Instruct";
  }

  ScriptedResponse answer(const test::RecordedRequest& request) const {
    if (request.method == "POST") {
      return chat ? chat(request) : ScriptedResponse::json(200, completion("local"));
    }
    const std::string& path = request.target;
    switch (kind) {
      case Kind::LlamaCpp:
        if (path == "/v1/models") {
          return ScriptedResponse::json(
              200, fmt::format(R"({{"object":"list","data":[{{"id":"{}","object":"model","created":1735000000,)"
                               R"("owned_by":"llamacpp","meta":{{"n_ctx_train":32768,"n_params":7615616512}}}}]}})",
                               model()));
        }
        if (path == "/props") {
          return ScriptedResponse::json(
              200, fmt::format(R"({{"default_generation_settings":{{"n_ctx":{},"temperature":0.8}},"total_slots":1}})",
                               window));
        }
        return ScriptedResponse::json(404,
                                      R"({"error":{"code":404,"message":"File Not Found","type":"not_found_error"}})");
      case Kind::Ollama:
        if (path == "/v1/models") {
          return ScriptedResponse::json(
              200, fmt::format(R"({{"object":"list","data":[{{"id":"llama3.2:latest","object":"model",)"
                               R"("created":1734000000,"owned_by":"library"}},{{"id":"{}","object":"model",)"
                               R"("created":1733000000,"owned_by":"library"}}]}})",
                               model()));
        }
        if (path == "/api/ps") {
          const std::string length = window == 0 ? "" : fmt::format(R"(,"context_length":{})", window);
          return ScriptedResponse::json(200,
                                        fmt::format(R"({{"models":[{{"name":"{0}","model":"{0}","size":6654289920,)"
                                                    R"("expires_at":"2030-01-01T00:00:00Z"{1}}}]}})",
                                                    model(), length));
        }
        return ScriptedResponse::json(404, "404 page not found");
      case Kind::LmStudio:
        if (path == "/v1/models") {
          return ScriptedResponse::json(
              200, fmt::format(R"({{"data":[{{"id":"{}","object":"model","owned_by":"organization_owner"}}],)"
                               R"("object":"list"}})",
                               model()));
        }
        return ScriptedResponse::json(200,
                                      fmt::format(R"j({{"error":"Unexpected endpoint or method. (GET {})"}})j", path));
      case Kind::Vllm:
        if (path == "/v1/models") {
          return ScriptedResponse::json(
              200, fmt::format(R"({{"object":"list","data":[{{"id":"{0}","object":"model","created":1735000000,)"
                               R"("owned_by":"vllm","root":"{0}","parent":null,"max_model_len":{1}}}]}})",
                               model(), window));
        }
        return ScriptedResponse::json(404, R"({"detail":"Not Found"})");
    }
    return ScriptedResponse::json(404, "{}");
  }

  void serve_on(test::FakePeer& peer) const {
    peer.set_handler([copy = *this](const test::RecordedRequest& request) { return copy.answer(request); });
  }
};

// Chat requests a peer got, the watch's own checks left out.
std::size_t chat_posts(const test::FakePeer& peer) {
  std::size_t n = 0;
  for (const auto& r : peer.requests()) {
    n += r.method == "POST" && r.body.find(R"("max_tokens":1,)") == std::string::npos ? 1 : 0;
  }
  return n;
}

class LocalServersTest : public ProxyTest {
 protected:
  // wardline with `auto` for both keys, looking first at a closed port, then
  // at a server that lists no model, then at `local`.
  void start_auto(const std::function<void(config::Config&)>& adjust = {}) {
    empty.set_default(ScriptedResponse::json(200, R"({"object":"list","data":[]})"));
    auto config = test_config(upstream.url("/v1"), "auto");
    config.llm.model = "auto";
    config.llm.auto_addresses = {closed.url(""), empty.base_url(), local.base_url()};
    if (adjust) {
      adjust(config);
    }
    proxy = std::make_unique<Proxy>(std::move(config), 2, true);
  }

  json::Value health() {
    auto r = send("GET", "/health");
    if (!r) {
      return {};
    }
    auto parsed = json::parse(r->body);
    return parsed ? std::move(*parsed) : json::Value();
  }

  test::FakePeer empty;
};

TEST_P(LocalServersTest, EachServerIsFoundWithItsModelAndWindow) {
  struct Case {
    std::string_view name;
    FakeServer server;
    std::uint64_t max_context;
    std::string_view kind;
    std::uint64_t window;
    std::string_view source;
  };
  const Case cases[] = {
      {"llama.cpp", {Kind::LlamaCpp, 4096}, 8192, "llama.cpp", 4096, "llama.cpp /props"},
      {"Ollama", {Kind::Ollama, 6144}, 8192, "Ollama", 6144, "Ollama /api/ps"},
      {"Ollama of old", {Kind::Ollama, 0}, 8192, "Ollama", 4096, "Ollama default 4096"},
      {"LM Studio", {Kind::LmStudio}, 8192, "LM Studio", 8192, "llm.max_context"},
      {"vLLM", {Kind::Vllm, 32768}, 65536, "vLLM", 32768, "vLLM max_model_len"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.server.serve_on(local);
    const auto seen = logs.starting_with("Local model: found ").size();
    start_auto([&](config::Config& config) { config.llm.max_context = c.max_context; });
    // One INFO line names what was found.
    const std::string line = fmt::format("Local model: found {} at {}, model {}, context window {} ({})", c.kind,
                                         local.url("/v1/chat/completions"), c.server.model(), c.window, c.source);
    ASSERT_TRUE(logs.wait_for(line)) << logs.dump();
    const auto found = logs.starting_with("Local model: found ");
    ASSERT_EQ(found.size(), seen + 1);
    EXPECT_EQ(found.back().level, log::Level::Info);
    EXPECT_EQ(found.back().message, line);

    const auto h = health();
    const auto* server = h.find("local_server");
    ASSERT_NE(server, nullptr) << json::write(h);
    EXPECT_EQ(json::write(*server),
              fmt::format(R"({{"context_window":{},"kind":"{}","model":"{}","url":"{}","window_source":"{}"}})",
                          c.window, c.kind, c.server.model(), local.url("/v1/chat/completions"), c.source));
    EXPECT_EQ(h.find("local")->as_string(), "up");
    auto status = send("GET", "/status.json");
    ASSERT_TRUE(status) << status.error();
    auto doc = json::parse(status->body);
    ASSERT_TRUE(doc);
    EXPECT_EQ(*doc->find("local_server"), *server);
    EXPECT_EQ(doc->find("local_model")->as_string(), c.server.model());

    // The found model is the local model: listed first, and a request naming
    // it goes to the server found, under its name.
    auto models = send("GET", "/v1/models");
    ASSERT_TRUE(models) << models.error();
    EXPECT_NE(models->body.find(fmt::format(R"({{"data":[{{"created":1700000000,"id":"{}",)", c.server.model())),
              std::string::npos)
        << models->body;
    const auto before = chat_posts(local);
    auto r = chat(fmt::format(R"({{"model":"{}","messages":[{{"role":"user","content":"hi"}}]}})", c.server.model()));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(r->header("x-wardline-route"), "local");
    ASSERT_EQ(chat_posts(local), before + 1);
    const auto sent = local.requests().back();
    EXPECT_EQ(sent.target, "/v1/chat/completions");
    EXPECT_NE(sent.body.find(fmt::format(R"("model":"{}")", c.server.model())), std::string::npos);
    // The address that lists no model was asked, and passed over.
    EXPECT_GE(empty.request_count(), 1u);
    proxy.reset();
  }
}

TEST_P(LocalServersTest, NothingFoundSendsTheRouterChoiceRemoteAndALaterServerIsFound) {
  // Nothing lists a model at first: the first check and the back-off checks
  // find only the empty list.
  std::atomic<bool> listening{false};
  const FakeServer ollama{Kind::Ollama, 0};
  local.set_handler([&](const test::RecordedRequest& request) {
    if (!listening.load()) {
      return ScriptedResponse::json(200, R"({"object":"list","data":[]})");
    }
    return ollama.answer(request);
  });
  upstream.set_default(ScriptedResponse::json(200, R"({"id":"remote"})"));
  start_auto([](config::Config& config) { config.routing.local_models = {"claude-haiku-*"}; });
  ASSERT_TRUE(logs.wait_for("Local model not found at the usual addresses (")) << logs.dump();
  const auto warned = logs.starting_with("Local model not found at the usual addresses (");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, log::Level::Warn);
  EXPECT_TRUE(warned[0].message.ends_with("): requests go remote until one answers")) << warned[0].message;
  EXPECT_EQ(*health().find("local_server"), json::Value(nullptr));

  const std::string side = R"({"model":"claude-haiku-4-5","messages":[{"role":"user","content":"title this"}]})";
  auto r = chat(side);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->header("x-wardline-route"), "remote");
  EXPECT_EQ(r->body, R"({"id":"remote"})");
  // No local model is known: "auto" names nothing.
  auto named = chat(R"({"model":"auto","messages":[{"role":"user","content":"hi"}]})");
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ(named->header("x-wardline-route"), "remote");
  EXPECT_EQ(chat_posts(local), 0u);

  // A back-off check finds the server once it lists a model.
  listening = true;
  ASSERT_TRUE(logs.wait_for("Local model: found Ollama at ")) << logs.dump();
  auto back = chat(side);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->header("x-wardline-route"), "fast-local");
  EXPECT_EQ(chat_posts(local), 1u);
  EXPECT_NE(local.requests().back().body.find(R"("model":"qwen2.5-coder:7b")"), std::string::npos);
}

TEST_P(LocalServersTest, StartUpServesAtOnceWhileTheLookGoesOn) {
  // The first address holds its answer: the look waits there, requests do not.
  test::FakePeer slow;
  auto held = slow.make_gate();
  ScriptedResponse waiting = ScriptedResponse::json(200, R"({"object":"list","data":[]})");
  waiting.head_gate = held;
  slow.set_default(waiting);
  FakeServer{Kind::LlamaCpp, 4096}.serve_on(local);
  upstream.set_default(ScriptedResponse::json(200, R"({"id":"remote"})"));
  auto config = test_config(upstream.url("/v1"), "auto");
  config.llm.model = "auto";
  config.llm.auto_addresses = {slow.base_url(), local.base_url()};
  config.routing.local_models = {"claude-haiku-*"};
  proxy = std::make_unique<Proxy>(std::move(config), 2, true);
  ASSERT_TRUE(slow.wait_for_requests(1));
  auto r = chat(R"({"model":"claude-haiku-4-5","messages":[{"role":"user","content":"title this"}]})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->header("x-wardline-route"), "remote");
  EXPECT_TRUE(logs.starting_with("Local model: found").empty()) << logs.dump();
  held->release();
  ASSERT_TRUE(logs.wait_for("Local model: found llama.cpp at ")) << logs.dump();
  // wardline's connections to the slow peer end before the peer does, and
  // the gate, which holds its peer, leaves the peer's default answer.
  proxy.reset();
  slow.set_default(ScriptedResponse::json(200, R"({"object":"list","data":[]})"));
}

TEST_P(LocalServersTest, AConversationLongerThanTheServersWindowGoesRemoteWhole) {
  // Requests for a coding agent's side model go local whenever they fit the
  // local window whole. Ollama without context_length runs the model with
  // 4096 tokens: three quarters of it is the budget, at two bytes a token.
  const std::string filler(3000, 'x');
  const std::string longer =
      fmt::format(R"({{"model":"claude-haiku-4-5","messages":[{{"role":"user","content":"{0}"}},)"
                  R"({{"role":"assistant","content":"{0}"}},{{"role":"user","content":"title this"}}]}})",
                  filler);
  const std::string shorter = R"({"model":"claude-haiku-4-5","messages":[{"role":"user","content":"title this"}]})";
  upstream.set_default(ScriptedResponse::json(200, R"({"id":"remote"})"));
  for (const std::uint64_t told : {0, 8192}) {
    SCOPED_TRACE(told);
    FakeServer{Kind::Ollama, told}.serve_on(local);
    const auto upstream_before = upstream.request_count();
    start_auto([](config::Config& config) { config.routing.local_models = {"claude-haiku-*"}; });
    ASSERT_TRUE(logs.wait_for(fmt::format("Local model: found Ollama at {}, model qwen2.5-coder:7b, context window {}",
                                          local.url("/v1/chat/completions"), told == 0 ? 4096 : told)))
        << logs.dump();
    const auto local_before = chat_posts(local);

    auto r = chat(longer);
    ASSERT_TRUE(r) << r.error();
    if (told == 0) {
      // 4096: the whole conversation, as the client sent it, goes remote.
      EXPECT_EQ(r->header("x-wardline-route"), "remote");
      ASSERT_EQ(upstream.request_count(), upstream_before + 1);
      EXPECT_EQ(upstream.requests().back().body, longer);
      EXPECT_EQ(chat_posts(local), local_before);
    } else {
      // The same conversation fits a model loaded with 8192.
      EXPECT_EQ(r->header("x-wardline-route"), "fast-local");
      EXPECT_EQ(chat_posts(local), local_before + 1);
    }
    auto s = chat(shorter);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->header("x-wardline-route"), "fast-local");
    proxy.reset();
  }
}

TEST_P(LocalServersTest, ALoadingServerIsSkippedBrieflyNotMarkedDownForLong) {
  // llama.cpp answers 503 "Loading model" on chat while its list answers.
  std::atomic<bool> loading{true};
  FakeServer server{Kind::LlamaCpp, 4096};
  server.chat = [&loading](const test::RecordedRequest&) {
    if (loading.load()) {
      return ScriptedResponse::json(503,
                                    R"({"error":{"code":503,"message":"Loading model","type":"unavailable_error"}})");
    }
    return ScriptedResponse::json(200, completion("local"));
  };
  server.serve_on(local);
  upstream.set_default(ScriptedResponse::json(200, R"({"id":"remote"})"));
  start_auto([](config::Config& config) { config.routing.local_models = {"claude-haiku-*"}; });
  ASSERT_TRUE(logs.wait_for("Local model: found llama.cpp at ")) << logs.dump();
  const std::string side = R"({"model":"claude-haiku-4-5","messages":[{"role":"user","content":"title this"}]})";
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream);
    std::string body = side;
    if (stream) {
      body.insert(body.size() - 1, R"(,"stream":true)");
    }
    auto r = chat(body);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->header("x-wardline-route"), "fallback-remote");
    EXPECT_EQ(r->body, R"({"id":"remote"})");
  }
  // The server was not marked down: the next request tries it again.
  EXPECT_EQ(health().find("local")->as_string(), "up");
  loading = false;
  auto r = chat(side);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->header("x-wardline-route"), "fast-local");
  EXPECT_EQ(chat_posts(local), 3u);
}

TEST_P(LocalServersTest, AStreamThatBeginsWithAnErrorEventGoesRemoteWhileNothingWentOut) {
  // LM Studio heads such a stream with 200, then sends one error event.
  const std::string overflow =
      "event: error\ndata: {\"error\":{\"message\":\"Input does not fit in context length\"}}\n\n";
  const std::string engine_failure =
      "data: {\"error\":{\"message\":\"Engine protocol predict request returned 500\"}}\n\n";
  // Content, its first event split across chunks: handed on whole and in order.
  const std::vector<Chunk> content = {
      Chunk("data: {\"id\":\"local\",\"choices\":[{\"index\":0,\"delta\":{\"con"), Chunk("tent\":\"ls\"}}]}\n\n"),
      Chunk("data: {\"id\":\"local\",\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n"
            "data: [DONE]\n\n")};
  std::mutex mutex;
  std::vector<Chunk> next;
  FakeServer server{Kind::LmStudio};
  server.chat = [&](const test::RecordedRequest&) {
    std::lock_guard lock(mutex);
    return ScriptedResponse::sse(next);
  };
  server.serve_on(local);
  upstream.set_default(
      ScriptedResponse::sse({Chunk("data: {\"id\":\"remote\",\"choices\":[]}\n\n"), Chunk("data: [DONE]\n\n")}));
  start_auto([](config::Config& config) { config.routing.local_models = {"claude-haiku-*"}; });
  ASSERT_TRUE(logs.wait_for("Local model: found LM Studio at ")) << logs.dump();

  struct Case {
    std::string_view name;
    std::string_view path;
    std::vector<Chunk> local_events;
    std::string_view route;
    std::string_view fallback_log;  // empty: none
  };
  const Case cases[] = {
      {"chat, overflow", "/v1/chat/completions", {Chunk(overflow)}, "fallback-remote", "Context overflow"},
      {"chat, another error",
       "/v1/chat/completions",
       {Chunk(engine_failure)},
       "fallback-remote",
       "Local model failed (status: its stream began with an error event)"},
      {"chat, content", "/v1/chat/completions", content, "fast-local", ""},
      {"responses, overflow", "/v1/responses", {Chunk(overflow)}, "fallback-remote", "Context overflow"},
      {"responses, content", "/v1/responses", content, "fast-local", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mutex);
      next = c.local_events;
    }
    const bool chat_road = c.path == "/v1/chat/completions";
    const std::string body =
        chat_road ? R"({"model":"claude-haiku-4-5","stream":true,"messages":[{"role":"user","content":"title this"}]})"
                  : R"({"model":"claude-haiku-4-5","stream":true,"input":"title this"})";
    const auto fallbacks = c.fallback_log.empty() ? 0 : logs.starting_with(c.fallback_log).size();
    const auto remote_before = upstream.request_count();
    auto r = send("POST", c.path, {{"content-type", "application/json"}}, body);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(r->header("x-wardline-route"), c.route);
    if (c.route == "fallback-remote") {
      // The client's own request went remote, and only the remote stream reached it.
      ASSERT_EQ(upstream.request_count(), remote_before + 1);
      EXPECT_EQ(upstream.requests().back().target, chat_road ? "/v1/chat/completions" : "/v1/responses");
      EXPECT_EQ(upstream.requests().back().body.find("qwen"), std::string::npos);
      EXPECT_NE(r->body.find("remote"), std::string::npos) << r->body;
      EXPECT_EQ(r->body.find("error"), std::string::npos) << r->body;
      EXPECT_EQ(logs.starting_with(c.fallback_log).size(), fallbacks + 1) << logs.dump();
    } else {
      EXPECT_EQ(upstream.request_count(), remote_before);
      if (chat_road) {
        EXPECT_EQ(r->body, content[0].data + content[1].data + content[2].data);
      } else {
        EXPECT_NE(r->body.find(R"("delta":"ls")"), std::string::npos) << r->body;
      }
    }
  }

  // A request naming the local model stays local: its error event is its answer.
  {
    std::lock_guard lock(mutex);
    next = {Chunk(overflow)};
  }
  auto named = chat(R"({"model":"qwen2.5-7b-instruct","stream":true,"messages":[{"role":"user","content":"hi"}]})");
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ(named->header("x-wardline-route"), "local");
  EXPECT_EQ(named->body, overflow);
}

INSTANTIATE_TEST_SUITE_P(Protocols, LocalServersTest, ::testing::Values(Protocol::Http1, Protocol::Http2),
                         protocol_name);

}  // namespace
}  // namespace wardline::server::testing
