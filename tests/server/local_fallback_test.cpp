// The local model as a bonus: requests the router sent to a local server that
// cannot answer go to the remote upstream whole (those still waiting for a
// head as soon as another request finds it down), a server known to be down is
// skipped until a background check (or a request naming the local model) gets
// an answer, and a request naming the local model still gets the local
// server's answer or a 502.
#include <atomic>
#include <future>

#include <fmt/format.h>

#include "base/version.hpp"
#include "http/test_app.hpp"
#include "json/reader.hpp"
#include "server/endpoints.hpp"
#include "server/proxy_fixture.hpp"

namespace wardline::server::testing {
namespace {

using test::Chunk;
using test::ScriptedResponse;
using LocalFallbackTest = ProxyTest;

constexpr std::string_view kLocalModel = "qwen2-vl-7b-instruct-q4_k_m";
// A shell question the keyword router sends local (SHELL, 0.80), with a
// developer message that the local road sends as a system message.
constexpr std::string_view kMessages =
    R"("messages":[{"role":"developer","content":"Be brief."},{"role":"user","content":"list the files"}])";

std::string chat_body(bool stream, std::string_view model = "gpt-4o") {
  return fmt::format(R"({{"model":"{}",{}{}}})", model, kMessages, stream ? R"(,"stream":true)" : "");
}

std::string usage_event(int prompt, int completion) {
  return fmt::format("data: {{\"choices\":[],\"usage\":{{\"prompt_tokens\":{},\"completion_tokens\":{}}}}}\n\n", prompt,
                     completion);
}

// What the remote upstream answers: whole with usage, or a stream with a
// usage event that the client did not ask for.
ScriptedResponse remote_answer(bool stream) {
  if (stream) {
    return ScriptedResponse::sse(
        {Chunk("data: {\"id\":\"remote\"}\n\n"), Chunk(usage_event(7, 3)), Chunk("data: [DONE]\n\n")});
  }
  auto answer = ScriptedResponse::json(200, R"({"id":"remote","usage":{"prompt_tokens":7,"completion_tokens":3}})");
  answer.headers.emplace_back("X-Request-Id", "req-remote");
  return answer;
}

test::Result<test::HttpResponse> post_chat(Protocol protocol, std::uint16_t port, std::string_view body) {
  const test::Fields headers = {{"content-type", "application/json"}, {"authorization", "Bearer client-key"}};
  return protocol == Protocol::Http1 ? test::h1_request(port, "POST", "/v1/chat/completions", headers, body)
                                     : test::h2_request(port, "POST", "/v1/chat/completions", headers, body);
}

std::string get(Protocol protocol, std::uint16_t port, std::string_view path) {
  auto r = protocol == Protocol::Http1 ? test::h1_request(port, "GET", path) : test::h2_request(port, "GET", path);
  return r ? r->body : "failed: " + r.error();
}

// The value of one sample line of the metrics page, or -1 when it is missing.
long long metric(const Proxy& proxy, std::string_view series) {
  const std::string page = metrics_handler(proxy.state()).body;
  const std::string prefix = std::string(series) + " ";
  for (std::size_t at = 0; at < page.size();) {
    const auto end = page.find('\n', at);
    const std::string_view line(page.data() + at, (end == std::string::npos ? page.size() : end) - at);
    if (line.starts_with(prefix)) {
      return std::stoll(std::string(line.substr(prefix.size())));
    }
    at = end == std::string::npos ? page.size() : end + 1;
  }
  return -1;
}

// Chat requests the local server got, the watch's own checks left out.
std::size_t chat_posts(const test::FakePeer& peer) {
  std::size_t n = 0;
  for (const auto& r : peer.requests()) {
    n += r.method == "POST" && r.body != chat_check_body(kLocalModel) ? 1 : 0;
  }
  return n;
}

std::size_t checks(const test::FakePeer& peer) {
  std::size_t n = 0;
  for (const auto& r : peer.requests()) {
    n += r.method == "POST" && r.body == chat_check_body(kLocalModel) ? 1 : 0;
  }
  return n;
}

ScriptedResponse models_list() { return ScriptedResponse::json(200, R"({"object":"list","data":[]})"); }

TEST_P(LocalFallbackTest, LocalFailuresGoRemoteWholeUntilTheStreamHasBegun) {
  struct Case {
    std::string_view name;
    std::optional<ScriptedResponse> local_answer;  // none: nothing listens
    std::string_view reason;                       // empty: no fallback
  };
  ScriptedResponse reset;
  reset.close_before_head = true;
  reset.ending = test::Ending::Reset;
  ScriptedResponse silent;
  silent.never_answer = true;
  // The first event arrives, then the connection closes without the last chunk.
  auto broken = ScriptedResponse::sse({Chunk("data: {\"id\":\"local\"}\n\n")});
  broken.ending = test::Ending::Close;
  const Case cases[] = {
      {"nothing listening", std::nullopt, "connect"},
      {"connection reset", reset, "connect"},
      {"head never arriving", silent, "timeout"},
      {"500", ScriptedResponse::json(500, R"({"error":"crashed"})"), "status"},
      {"503", ScriptedResponse::json(503, R"({"error":"loading model"})"), "status"},
      {"429", ScriptedResponse::json(429, R"({"error":"busy"})"), "status"},
      // Nothing of a whole answer reached the client; a stream has begun.
      {"failing after the first bytes", broken, "connect"},
  };
  for (const auto& c : cases) {
    for (const bool stream : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, stream ? "streamed" : "whole"));
      const bool falls_back = !(stream && c.name == "failing after the first bytes");
      test::FakePeer up;
      test::FakePeer lo;
      LogCapture case_logs;
      auto config = test_config(up.url("/v1"),
                                c.local_answer ? lo.url("/v1/chat/completions") : closed.url("/v1/chat/completions"));
      config.llm.head_timeout_secs = 1;
      Proxy p(std::move(config));
      if (c.local_answer) {
        lo.push(*c.local_answer);
      }
      up.push(remote_answer(stream));

      auto r = post_chat(GetParam(), p.port(), chat_body(stream));
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(lo.request_count(), c.local_answer ? 1u : 0u);
      if (c.local_answer) {
        EXPECT_NE(lo.request(0).body.find(fmt::format(R"("model":"{}")", kLocalModel)), std::string::npos);
      }
      const auto warned = case_logs.starting_with(fmt::format("Local model failed ({}: ", c.reason));
      if (!falls_back) {
        EXPECT_EQ(r->header("x-wardline-route"), "fast-local");
        EXPECT_EQ(r->status, 200u);
        EXPECT_FALSE(r->complete);
        EXPECT_TRUE(r->body.starts_with("data: {\"id\":\"local\"}")) << r->body;
        EXPECT_EQ(up.request_count(), 0u);
        EXPECT_TRUE(warned.empty()) << case_logs.dump();
        ASSERT_TRUE(case_logs.wait_for("Stream mid-response disconnect")) << case_logs.dump();
        const auto stats = p.stats();
        EXPECT_TRUE(counters_are(stats, "llm", {{"stream_requests", 1}}));
        EXPECT_TRUE(counters_are(stats, "remote", {{"stream_requests", 0}, {"stream_mid_errors", 1}}));
        EXPECT_EQ(metric(p, fmt::format("wardline_local_fallbacks_total{{reason=\"{}\"}}", c.reason)), 0);
        continue;
      }
      EXPECT_EQ(r->status, 200u);
      EXPECT_EQ(r->header("x-wardline-route"), "fallback-remote");
      EXPECT_TRUE(r->complete);
      // The remote answer, without the usage event the client did not ask for.
      EXPECT_EQ(r->body, stream ? "data: {\"id\":\"remote\"}\n\ndata: [DONE]\n\n"
                                : R"({"id":"remote","usage":{"prompt_tokens":7,"completion_tokens":3}})");
      if (!stream) {
        EXPECT_EQ(r->header("x-wardline-request-id"), "req-remote");
      }
      // The request the client sent, under its model name, with its credentials.
      ASSERT_EQ(up.request_count(), 1u);
      EXPECT_EQ(up.request(0).body, stream ? chat_body(false).substr(0, chat_body(false).size() - 1) +
                                                 R"(,"stream":true,"stream_options":{"include_usage":true}})"
                                           : chat_body(false));
      EXPECT_EQ(up.request(0).header("authorization"), "Bearer client-key");
      ASSERT_EQ(warned.size(), 1u) << case_logs.dump();
      EXPECT_EQ(warned[0].level, log::Level::Warn);
      EXPECT_NE(warned[0].message.find("falling back to remote for model=gpt-4o"), std::string::npos);
      EXPECT_TRUE(case_logs.starting_with("Local LLM").empty()) << case_logs.dump();

      // Counted once, on the side that answered.
      if (stream) {
        ASSERT_TRUE(case_logs.wait_for("Stream complete (model=gpt-4o")) << case_logs.dump();
      }
      const auto stats = p.stats();
      EXPECT_TRUE(counters_are(stats, "llm", {{"requests", 0}, {"stream_requests", 0}}));
      if (stream) {
        EXPECT_TRUE(
            counters_are(stats, "remote", {{"requests", 0}, {"stream_requests", 1}, {"stream_input_tokens", 7}}));
      } else {
        EXPECT_TRUE(counters_are(stats, "remote", {{"requests", 1}, {"stream_requests", 0}, {"input_tokens", 7}}));
      }
      EXPECT_EQ(stats.find("per_model")->find(kLocalModel), nullptr) << p.stats_json();
      for (const auto reason : {"connect", "timeout", "status"}) {
        EXPECT_EQ(metric(p, fmt::format("wardline_local_fallbacks_total{{reason=\"{}\"}}", reason)),
                  reason == c.reason ? 1 : 0)
            << reason;
      }
      const auto board = json::parse(get(GetParam(), p.port(), "/status.json"));
      ASSERT_TRUE(board);
      const auto& decision = board->find("decisions")->as_array().at(0);
      EXPECT_EQ(decision.find("route")->as_string(), "fallback-remote");
      EXPECT_EQ(decision.find("intent")->as_string(), "SHELL");
    }
  }
}

TEST_P(LocalFallbackTest, AFailureWithoutAnAnswerMarksTheServerDownARefusalDoesNot) {
  struct Case {
    std::string_view name;
    ScriptedResponse local_answer;
    LocalState after;
  };
  ScriptedResponse reset;
  reset.close_before_head = true;
  reset.ending = test::Ending::Reset;
  ScriptedResponse silent;
  silent.never_answer = true;
  const Case cases[] = {
      {"head never arriving", silent, LocalState::Down},
      {"connection reset", reset, LocalState::Down},
      {"500", ScriptedResponse::json(500, R"({"error":"crashed"})"), LocalState::Up},
      {"503", ScriptedResponse::json(503, R"({"error":"loading model"})"), LocalState::Up},
      {"429", ScriptedResponse::json(429, R"({"error":"busy"})"), LocalState::Up},
  };
  for (const auto& c : cases) {
    for (const bool stream : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {}", c.name, stream ? "streamed" : "whole"));
      test::FakePeer up;
      test::FakePeer lo;
      // The models list answers throughout; chat requests, checks included, get the case's answer.
      lo.set_handler(
          [&](const test::RecordedRequest& r) { return r.method == "GET" ? models_list() : c.local_answer; });
      up.set_default(remote_answer(stream));
      auto config = test_config(up.url("/v1"), lo.url("/v1/chat/completions"));
      config.llm.head_timeout_secs = 1;
      LogCapture case_logs;
      Proxy p(std::move(config), 2, true);
      ASSERT_TRUE(case_logs.wait_for("Local model: reachable at")) << case_logs.dump();

      auto r = post_chat(GetParam(), p.port(), chat_body(stream));
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->header("x-wardline-route"), "fallback-remote");
      EXPECT_EQ(p.state().local_watch->state(), c.after);
      if (c.after == LocalState::Down) {
        // The next request costs the local server nothing.
        auto skipped = post_chat(GetParam(), p.port(), chat_body(stream));
        ASSERT_TRUE(skipped) << skipped.error();
        EXPECT_EQ(skipped->header("x-wardline-route"), "remote");
        EXPECT_EQ(chat_posts(lo), 1u);
      }
    }
  }
}

TEST_P(LocalFallbackTest, AHungChatEndpointWithALiveModelsListStaysDownUntilAChatCheckAnswers) {
  // The state of a llama.cpp server with every slot busy: its models list
  // answers, its chat requests wait. The first chat request hangs, the first
  // check waits until the test lets it answer.
  auto check_held = local.make_gate();
  std::atomic<int> posts{0};
  local.set_handler([&](const test::RecordedRequest& r) {
    if (r.method == "GET") {
      return models_list();
    }
    const int n = ++posts;
    ScriptedResponse answer = ScriptedResponse::json(200, R"({"id":"local"})");
    if (n == 1) {
      answer.never_answer = true;
    } else if (n == 2) {
      answer.head_gate = check_held;
    }
    return answer;
  });
  upstream.set_default(remote_answer(false));
  auto config = test_config(upstream.url("/v1"), local.url("/v1/chat/completions"));
  config.llm.head_timeout_secs = 1;
  Proxy p(std::move(config), 2, true);
  ASSERT_TRUE(logs.wait_for("Local model: reachable at " + local.url("/v1/chat/completions"))) << logs.dump();

  auto timed_out = post_chat(GetParam(), p.port(), chat_body(false));
  ASSERT_TRUE(timed_out) << timed_out.error();
  EXPECT_EQ(timed_out->header("x-wardline-route"), "fallback-remote");
  // The check is a chat request; while it waits the server stays down.
  ASSERT_TRUE(local.wait_for_requests(3));
  EXPECT_EQ(checks(local), 1u);
  EXPECT_NE(get(GetParam(), p.port(), "/health").find(R"("local":"down")"), std::string::npos);
  auto skipped = post_chat(GetParam(), p.port(), chat_body(false));
  ASSERT_TRUE(skipped) << skipped.error();
  EXPECT_EQ(skipped->header("x-wardline-route"), "remote");
  EXPECT_EQ(chat_posts(local), 1u);

  check_held->release();
  ASSERT_TRUE(logs.wait_for("Local model: reachable again at")) << logs.dump();
  auto back = post_chat(GetParam(), p.port(), chat_body(false));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->header("x-wardline-route"), "fast-local");
  EXPECT_EQ(back->body, R"({"id":"local"})");
  // The models list was asked once, at start-up.
  std::size_t listed = 0;
  for (const auto& r : local.requests()) {
    listed += r.method == "GET" ? 1 : 0;
  }
  EXPECT_EQ(listed, 1u);
}

TEST_P(LocalFallbackTest, ALocalAnswerToARequestBringsTheServerBack) {
  struct Case {
    std::string_view name;
    std::string_view path;
    bool stream;
    unsigned status;  // of the local answer
    LocalState after;
  };
  const Case cases[] = {
      {"chat, whole", "/v1/chat/completions", false, 200, LocalState::Up},
      {"chat, streamed", "/v1/chat/completions", true, 200, LocalState::Up},
      {"Responses, whole", "/v1/responses", false, 200, LocalState::Up},
      {"Responses, streamed", "/v1/responses", true, 200, LocalState::Up},
      {"chat, whole, 503", "/v1/chat/completions", false, 503, LocalState::Down},
      {"Responses, streamed, 503", "/v1/responses", true, 503, LocalState::Down},
  };
  const std::string whole_answer =
      R"({"id":"c","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,)"
      R"("message":{"role":"assistant","content":"ok"},"finish_reason":"stop"}]})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakePeer up;
    test::FakePeer lo;
    // Down from start-up on: its models list answers 503 throughout.
    lo.set_handler([&](const test::RecordedRequest& r) {
      if (r.method == "GET" || c.status != 200) {
        return ScriptedResponse::json(503, R"({"error":"loading model"})");
      }
      if (!c.stream) {
        return ScriptedResponse::json(200, whole_answer);
      }
      return ScriptedResponse::sse(
          {Chunk(R"(data: {"id":"c","choices":[{"index":0,"delta":{"content":"ok"},"finish_reason":null}]})"
                 "\n\n"),
           Chunk(R"(data: {"id":"c","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"
                 "\n\n"),
           Chunk("data: [DONE]\n\n")});
    });
    LogCapture case_logs;
    Proxy p(test_config(up.url("/v1"), lo.url("/v1/chat/completions")), 2, true);
    ASSERT_TRUE(case_logs.wait_for("Local model not reachable at")) << case_logs.dump();

    // A request naming the local model goes there, down or not.
    const std::string body = c.path == "/v1/responses" ? fmt::format(R"({{"model":"{}","input":"hi"{}}})", kLocalModel,
                                                                     c.stream ? R"(,"stream":true)" : "")
                                                       : chat_body(c.stream, kLocalModel);
    const test::Fields headers = {{"content-type", "application/json"}};
    auto r = GetParam() == Protocol::Http1 ? test::h1_request(p.port(), "POST", c.path, headers, body)
                                           : test::h2_request(p.port(), "POST", c.path, headers, body);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, c.status == 200 ? 200u : 503u);
    EXPECT_EQ(r->header("x-wardline-route"), "local");
    EXPECT_EQ(p.state().local_watch->state(), c.after);
  }
}

TEST_P(LocalFallbackTest, NamingTheLocalModelKeepsTheLocalAnswerOrA502) {
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "whole");
    test::FakePeer up;
    auto config = test_config(up.url("/v1"), closed.url("/v1/chat/completions"));
    Proxy p(std::move(config));
    auto r = post_chat(GetParam(), p.port(), chat_body(stream, kLocalModel));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 502u);
    EXPECT_EQ(r->header("x-wardline-route"), "local");
    EXPECT_EQ(up.request_count(), 0u);
  }
  start();
  local.push(ScriptedResponse::json(503, R"({"error":"loading model"})"));
  auto r = chat(chat_body(false, kLocalModel));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 503u);
  EXPECT_EQ(r->header("x-wardline-route"), "local");
  EXPECT_EQ(upstream.request_count(), 0u);
}

TEST_P(LocalFallbackTest, ADownLocalServerIsSkippedUntilACheckFindsItAgain) {
  std::atomic<bool> down{false};
  local.set_handler([&](const test::RecordedRequest&) {
    if (down.load()) {
      ScriptedResponse refused;
      refused.close_before_head = true;
      return refused;
    }
    return ScriptedResponse::json(200, R"({"id":"local"})");
  });
  upstream.set_default(ScriptedResponse::sse({Chunk("data: [DONE]\n\n")}));
  Proxy p(test_config(upstream.url("/v1"), local.url("/v1/chat/completions")), 2, true);
  ASSERT_TRUE(logs.wait_for("Local model: reachable at " + local.url("/v1/chat/completions"))) << logs.dump();
  EXPECT_EQ(local.request(0).method, "GET");
  EXPECT_EQ(local.request(0).target, "/v1/models");
  EXPECT_NE(get(GetParam(), p.port(), "/health").find(R"("local":"up")"), std::string::npos);
  EXPECT_EQ(metric(p, "wardline_local_up"), 1);

  // The failure that finds it down falls back; the requests after it go
  // remote without trying.
  down = true;
  auto failed = post_chat(GetParam(), p.port(), chat_body(true));
  ASSERT_TRUE(failed) << failed.error();
  EXPECT_EQ(failed->header("x-wardline-route"), "fallback-remote");
  EXPECT_EQ(chat_posts(local), 1u);
  for (const bool stream : {false, true}) {
    auto skipped = post_chat(GetParam(), p.port(), chat_body(stream));
    ASSERT_TRUE(skipped) << skipped.error();
    EXPECT_EQ(skipped->status, 200u);
    EXPECT_EQ(skipped->header("x-wardline-route"), "remote");
  }
  EXPECT_EQ(chat_posts(local), 1u);
  EXPECT_EQ(upstream.request_count(), 3u);
  EXPECT_EQ(
      logs.starting_with("Fast routing (non-stream): intent=SHELL conf=0.80 \u2192 remote, local model unavailable")
          .size(),
      1u)
      << logs.dump();
  EXPECT_EQ(logs.starting_with("Fast routing: intent=SHELL conf=0.80 \u2192 remote, local model unavailable").size(),
            1u);
  EXPECT_NE(get(GetParam(), p.port(), "/health").find(R"("local":"down")"), std::string::npos);
  EXPECT_EQ(metric(p, "wardline_local_up"), 0);
  const auto board = json::parse(get(GetParam(), p.port(), "/status.json"));
  ASSERT_TRUE(board);
  EXPECT_EQ(board->find("local_state")->as_string(), "down");
  const auto& newest = board->find("decisions")->as_array().at(0);
  EXPECT_EQ(newest.find("route")->as_string(), "remote");
  EXPECT_EQ(newest.find("intent")->as_string(), "SHELL");
  EXPECT_EQ(newest.find("reason")->as_string(), "local model unavailable");

  // The first check that gets an answer ends the back-off.
  down = false;
  ASSERT_TRUE(logs.wait_for("Local model: reachable again at", std::chrono::seconds(10))) << logs.dump();
  auto back = post_chat(GetParam(), p.port(), chat_body(false));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->header("x-wardline-route"), "fast-local");
  EXPECT_EQ(back->body, R"({"id":"local"})");
  EXPECT_EQ(chat_posts(local), 2u);
  EXPECT_NE(get(GetParam(), p.port(), "/health").find(R"("local":"up")"), std::string::npos);
}

TEST_P(LocalFallbackTest, AServerUnreachableAtStartUpIsSkippedFromTheFirstRequest) {
  upstream.set_default(ScriptedResponse::json(200, "{}"));
  Proxy p(test_config(upstream.url("/v1"), closed.url("/v1/chat/completions")), 2, true);
  ASSERT_TRUE(logs.wait_for("Local model not reachable at " + closed.url("/v1/chat/completions") + " ("))
      << logs.dump();
  const auto warned = logs.starting_with("Local model not reachable at");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, log::Level::Warn);
  EXPECT_TRUE(warned[0].message.ends_with("): requests go remote until it answers")) << warned[0].message;
  auto r = post_chat(GetParam(), p.port(), chat_body(false));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->header("x-wardline-route"), "remote");
  EXPECT_TRUE(logs.starting_with("Local model failed").empty()) << logs.dump();
  EXPECT_EQ(get(GetParam(), p.port(), "/health"),
            R"({"service":"wardline","status":"healthy","version":")" + std::string(base::kVersion) +
                R"(","local":"down","local_server":{"context_window":8192,"kind":"unknown","model":")" +
                std::string(kLocalModel) + R"(","url":")" + closed.url("/v1/chat/completions") +
                R"(","window_source":"llm.max_context"}})");
}

// A shell question with its own developer message, which the fake local
// servers below answer by; on the Responses road the message is the
// instructions.
std::string tagged_body(std::string_view path, std::string_view tag, bool stream, std::string_view model = "gpt-4o") {
  if (path == "/v1/responses") {
    return fmt::format(R"({{"model":"{}","instructions":"{}","input":"list the files"{}}})", model, tag,
                       stream ? R"(,"stream":true)" : "");
  }
  return fmt::format(R"({{"model":"{}","messages":[{{"role":"developer","content":"{}"}},)"
                     R"({{"role":"user","content":"list the files"}}]{}}})",
                     model, tag, stream ? R"(,"stream":true)" : "");
}

// A remote upstream that answers chat and Responses calls, whole or streamed.
ScriptedResponse remote_answer_to(const test::RecordedRequest& r) {
  const bool stream = r.body.find(R"("stream":true)") != std::string::npos;
  if (r.target == "/v1/responses") {
    return stream ? ScriptedResponse::sse({Chunk("event: response.completed\ndata: {\"type\":\"response.completed\","
                                                 "\"response\":{\"id\":\"resp_remote\"}}\n\n")})
                  : ScriptedResponse::json(200, R"({"id":"resp_remote","object":"response"})");
  }
  return remote_answer(stream);
}

// Requests sent at once, each on its own connection.
class InFlight {
 public:
  InFlight(Protocol protocol, std::uint16_t port) : protocol_(protocol), port_(port) {}

  std::size_t send(std::string path, std::string body) {
    sent_.push_back(std::async(
        std::launch::async, [protocol = protocol_, port = port_, path = std::move(path), body = std::move(body)] {
          const test::Fields headers = {{"content-type", "application/json"}, {"authorization", "Bearer client-key"}};
          return protocol == Protocol::Http1 ? test::h1_request(port, "POST", path, headers, body)
                                             : test::h2_request(port, "POST", path, headers, body);
        }));
    return sent_.size() - 1;
  }
  bool answered(std::size_t i) const { return sent_[i].wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  test::Result<test::HttpResponse> answer(std::size_t i) { return sent_[i].get(); }

 private:
  Protocol protocol_;
  std::uint16_t port_;
  std::vector<std::future<test::Result<test::HttpResponse>>> sent_;
};

TEST_P(LocalFallbackTest, MarkingTheServerDownSendsEveryRequestWaitingForItsHeadRemoteAtOnce) {
  // A llama.cpp server with every slot busy: chat requests (the watch's
  // checks too) hang while the models list answers. The list answers after
  // 2 s and the later requests go out once the watch has it, so the first
  // request's 3 s head time limit runs out first, about 2 s before theirs
  // would; the watch's first chat check follows its mark after 1 s. Answers
  // whose head came before the mark, and a request that named the local
  // model, are held by the server until the test opens their gates.
  auto stream_rest = local.make_gate();
  auto whole_rest = local.make_gate();
  auto named_head = local.make_gate();
  local.set_handler([&](const test::RecordedRequest& r) {
    if (r.method == "GET") {
      auto list = models_list();
      list.head_delay = std::chrono::seconds(2);
      return list;
    }
    if (r.body.find("Headed stream.") != std::string::npos) {
      return ScriptedResponse::sse({Chunk("data: {\"id\":\"local\"}\n\n"), Chunk("data: [DONE]\n\n", {}, stream_rest)});
    }
    if (r.body.find("Headed whole.") != std::string::npos) {
      auto answer = ScriptedResponse::json(200, "");
      answer.chunks = {Chunk(R"({"id":)"), Chunk(R"("local"})", {}, whole_rest)};
      return answer;
    }
    if (r.body.find("Named.") != std::string::npos) {
      auto answer = ScriptedResponse::json(200, R"({"id":"named"})");
      answer.head_gate = named_head;
      return answer;
    }
    ScriptedResponse hung;
    hung.never_answer = true;
    return hung;
  });
  upstream.set_handler(remote_answer_to);
  auto config = test_config(upstream.url("/v1"), local.url("/v1/chat/completions"));
  config.llm.head_timeout_secs = 3;
  Proxy p(std::move(config), 2, true);
  InFlight requests(GetParam(), p.port());

  // Unknown until the list answers: the router sends it local.
  const auto first = requests.send("/v1/chat/completions", tagged_body("/v1/chat/completions", "Be brief.", false));
  ASSERT_TRUE(logs.wait_for("Local model: reachable at")) << logs.dump();
  struct Later {
    std::string_view name;
    std::string_view path;
    bool stream;
  };
  const Later later[] = {
      {"chat, whole", "/v1/chat/completions", false},
      {"chat, streamed", "/v1/chat/completions", true},
      {"Responses, whole", "/v1/responses", false},
      {"Responses, streamed", "/v1/responses", true},
  };
  std::vector<std::size_t> released;
  for (const auto& l : later) {
    released.push_back(requests.send(std::string(l.path), tagged_body(l.path, "Be brief.", l.stream)));
  }
  const auto headed_stream =
      requests.send("/v1/chat/completions", tagged_body("/v1/chat/completions", "Headed stream.", true));
  const auto headed_whole =
      requests.send("/v1/chat/completions", tagged_body("/v1/chat/completions", "Headed whole.", false));
  const auto named =
      requests.send("/v1/chat/completions", tagged_body("/v1/chat/completions", "Named.", false, kLocalModel));
  // The first chunk of each headed answer went out, so its head did too.
  ASSERT_TRUE(local.wait_for_chunks_sent(2));

  auto timed_out = requests.answer(first);
  ASSERT_TRUE(timed_out) << timed_out.error();
  EXPECT_EQ(timed_out->header("x-wardline-route"), "fallback-remote");
  for (std::size_t i = 0; i < released.size(); ++i) {
    SCOPED_TRACE(later[i].name);
    auto r = requests.answer(released[i]);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(r->header("x-wardline-route"), "fallback-remote");
    EXPECT_TRUE(r->complete);
    const bool responses = later[i].path == "/v1/responses";
    EXPECT_NE(r->body.find(responses ? "resp_remote" : R"({"id":"remote")"), std::string::npos) << r->body;
  }
  // All of them before the check that came 1 s after the mark: none waited
  // out its own time limit.
  EXPECT_EQ(checks(local), 0u);
  // One request waited out its time limit; the others were released by its
  // mark, and each went remote as a timeout.
  const auto warned = logs.starting_with("Local model failed (timeout: ");
  ASSERT_EQ(warned.size(), 5u) << logs.dump();
  std::size_t own = 0;
  std::size_t released_by_mark = 0;
  for (const auto& line : warned) {
    own += line.message.find("no answer head within 3 s") != std::string::npos ? 1 : 0;
    released_by_mark +=
        line.message.find("released: another call got no answer head in time") != std::string::npos ? 1 : 0;
    EXPECT_TRUE(line.message.ends_with("falling back to remote for model=gpt-4o")) << line.message;
  }
  EXPECT_EQ(own, 1u) << logs.dump();
  EXPECT_EQ(released_by_mark, 4u) << logs.dump();
  EXPECT_TRUE(logs.starting_with("Local LLM").empty()) << logs.dump();
  EXPECT_TRUE(http::testing::eventually([&] {
    return metric(p, R"(wardline_local_fallbacks_total{reason="timeout"})") == 5;
  })) << metric(p, R"(wardline_local_fallbacks_total{reason="timeout"})");
  EXPECT_EQ(chat_posts(local), 8u);

  // Answers whose head came before the mark, and the request that named the
  // local model, still wait for the local server.
  EXPECT_FALSE(requests.answered(headed_stream));
  EXPECT_FALSE(requests.answered(headed_whole));
  EXPECT_FALSE(requests.answered(named));
  stream_rest->release();
  whole_rest->release();
  named_head->release();
  auto stream = requests.answer(headed_stream);
  ASSERT_TRUE(stream) << stream.error();
  EXPECT_EQ(stream->header("x-wardline-route"), "fast-local");
  EXPECT_EQ(stream->body, "data: {\"id\":\"local\"}\n\ndata: [DONE]\n\n");
  auto whole = requests.answer(headed_whole);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->header("x-wardline-route"), "fast-local");
  EXPECT_EQ(whole->body, R"({"id":"local"})");
  auto named_answer = requests.answer(named);
  ASSERT_TRUE(named_answer) << named_answer.error();
  EXPECT_EQ(named_answer->status, 200u);
  EXPECT_EQ(named_answer->header("x-wardline-route"), "local");
  EXPECT_EQ(named_answer->body, R"({"id":"named"})");
  EXPECT_EQ(upstream.request_count(), 5u);
}

TEST_P(LocalFallbackTest, ARequestWhoseClientLeftIsNotSentRemoteByTheMark) {
  // The first request waits at the hung server until its client leaves; the
  // second one's time limit marks the server down after that.
  ScriptedResponse hung;
  hung.never_answer = true;
  local.set_handler([&](const test::RecordedRequest& r) { return r.method == "GET" ? models_list() : hung; });
  upstream.set_default(remote_answer(false));
  auto config = test_config(upstream.url("/v1"), local.url("/v1/chat/completions"));
  config.llm.head_timeout_secs = 1;
  Proxy p(std::move(config), 2, true);
  ASSERT_TRUE(logs.wait_for("Local model: reachable at")) << logs.dump();

  const std::string body = chat_body(false);
  if (GetParam() == Protocol::Http1) {
    auto client = test::H1Client::connect(p.port());
    ASSERT_TRUE(client) << client.error();
    ASSERT_TRUE(client->send_request("POST", "/v1/chat/completions", {{"content-type", "application/json"}}, body));
    ASSERT_TRUE(local.wait_for_requests(2));
    client->close();
  } else {
    auto client = test::H2Client::connect(p.port());
    ASSERT_TRUE(client) << client.error();
    const auto id = (*client)->submit("POST", "/v1/chat/completions", {{"content-type", "application/json"}}, body);
    ASSERT_TRUE((*client)->flush());
    ASSERT_TRUE(local.wait_for_requests(2));
    (*client)->reset(id);
    ASSERT_TRUE((*client)->flush());
  }
  // Its local call ends with it.
  ASSERT_TRUE(local.wait_for_client_close());

  auto r = post_chat(GetParam(), p.port(), body);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->header("x-wardline-route"), "fallback-remote");
  EXPECT_EQ(p.state().local_watch->state(), LocalState::Down);
  // Only the request that timed out went remote, and only it logged a fallback.
  EXPECT_EQ(upstream.request_count(), 1u);
  EXPECT_EQ(logs.starting_with("Local model failed").size(), 1u) << logs.dump();
}

// Each local server says "too long" its own way; every one of them sends a
// request the router chose to send local to the remote upstream as the client
// sent it, whole or streamed, on the chat road and the Messages road.
TEST_P(LocalFallbackTest, EachServersOverflowAnswerGoesRemote) {
  struct Case {
    std::string_view server;
    std::string body;
  };
  const Case cases[] = {
      {"llama.cpp",
       R"({"error":{"code":400,"message":"request (9000 tokens) exceeds the available context size (8192 tokens), )"
       R"(try increasing it","type":"exceed_context_size_error","n_prompt_tokens":9000,"n_ctx":8192}})"},
      {"vLLM",
       R"({"object":"error","message":"This model's maximum context length is 8192 tokens. However, you requested )"
       R"(9000 tokens (8000 in the messages, 1000 in the completion). Please reduce the length of the messages or )"
       R"(completion.","type":"BadRequestError","param":null,"code":400})"},
      {"Ollama", R"({"error":"the prompt is longer than the context length"})"},
  };
  start();
  const std::string messages_body =
      R"({"model":"claude-sonnet-4-5","max_tokens":256,"messages":[{"role":"user","content":"list the files"}]})";
  std::size_t n = 0;
  for (const auto& c : cases) {
    for (const bool stream : {false, true}) {
      for (const bool messages : {false, true}) {
        SCOPED_TRACE(
            fmt::format("{}, {}, {}", c.server, stream ? "streamed" : "whole", messages ? "Messages" : "chat"));
        local.push(ScriptedResponse::json(400, c.body));
        upstream.push(remote_answer(stream));
        std::string body = messages ? messages_body : chat_body(stream);
        if (messages && stream) {
          body.insert(body.size() - 1, R"(,"stream":true)");
        }
        const test::Fields headers = {{"content-type", "application/json"}, {"authorization", "Bearer client-key"}};
        const std::string_view path = messages ? "/v1/messages" : "/v1/chat/completions";
        auto r = GetParam() == Protocol::Http1 ? test::h1_request(proxy->port(), "POST", path, headers, body)
                                               : test::h2_request(proxy->port(), "POST", path, headers, body);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->status, 200U) << r->body;
        EXPECT_EQ(r->header("x-wardline-route"), "fallback-remote");
        ASSERT_EQ(upstream.request_count(), ++n);
        if (messages) {
          EXPECT_EQ(upstream.request(n - 1).body, body) << "the client's own bytes go remote";
        }
      }
    }
  }
  EXPECT_EQ(local.request_count(), n);
  EXPECT_EQ(logs.starting_with("Context overflow \u2014 falling back to remote for model=").size(), n) << logs.dump();
}

INSTANTIATE_TEST_SUITE_P(Protocols, LocalFallbackTest, ::testing::Values(Protocol::Http1, Protocol::Http2),
                         protocol_name);

}  // namespace
}  // namespace wardline::server::testing
