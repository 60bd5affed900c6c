// One outcome per finished exchange, on every road, as the ledger stores it;
// and the status page's ledger figures.
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "json/reader.hpp"
#include "ledger/database.hpp"
#include "server/proxy_fixture.hpp"
#include "support/noon_time_zone.hpp"
#include "views/ledger_view.hpp"

namespace wardline::server::testing {
namespace {

namespace fs = std::filesystem;
using test::Chunk;
using test::ScriptedResponse;

// Both peers use this as a whole answer, so a row made from it must show input 10, output 5 and as
// many bytes as the text is long; together the tokens are the 15 that the ledger page calls
// avoided.
constexpr std::string_view kUsage = R"({"id":"x","usage":{"prompt_tokens":10,"completion_tokens":5}})";

// Field order matters: rows() fills the first fifteen members by position from the first fifteen
// selected columns. Eight strings stand in a row, so swapping two of them here compiles and
// silently exchanges their values. The cache counts are assigned by name.
struct Row {
  std::string route, side, family, model, intent, reason, note, failure;
  std::int64_t stream = 0, status = 0, input = 0, output = 0, bytes = 0;
  double head_ms = 0, total_ms = 0;
  std::int64_t cache_read = 0, cache_write = 0;
};

// Gives a test its own directory with a fresh ledger, so row counts start from zero. A test sends
// its traffic, reads the stats, metrics and JSON pages while the proxy lives, and calls rows()
// last, since that destroys the proxy.
class OutcomeTest : public ProxyTest {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so the template has to be a
    // writable array, not a pointer to a literal.
    char pattern[] = "/tmp/wardline-outcome-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // The proxy goes before the directory, since its stop still commits to the ledger there. After
    // rows() it is already gone and this does nothing.
    proxy.reset();
    fs::remove_all(dir_);
  }

  void start_with_ledger(const std::function<void(config::Config&)>& adjust = {}) {
    start([&](config::Config& c) {
      c.ledger.enabled = true;
      c.ledger.path = (dir_ / "ledger.db").native();
      // The default argument is an empty function, and calling one throws std::bad_function_call.
      if (adjust) {
        adjust(c);
      }
    });
  }

  // The rows once `n` are committed (the proxy stops first: its stop commits).
  std::vector<Row> rows(std::size_t n) {
    proxy.reset();
    std::vector<Row> out;
    auto db = ledger::open_for_reading(dir_ / "ledger.db");
    // EXPECT with a plain return, since ASSERT macros cannot be used in a function that returns a
    // value. The text after << is evaluated only on failure, so error() is not read from a good
    // result.
    EXPECT_TRUE(db) << db.error().message;
    if (!db) {
      return out;
    }
    // The tests index rows in the order they sent the requests, hence the sort by id. The columns
    // match the indices 0 to 16 read below.
    auto s = db->prepare(
        "SELECT route, side, family, model, intent, reason, note, failure, stream, status, input_tokens, "
        "output_tokens, bytes, head_ms, total_ms, cache_read_tokens, cache_write_tokens FROM outcomes ORDER BY id");
    while (s && *s->step()) {
      out.push_back(Row{s->text(0), s->text(1), s->text(2), s->text(3), s->text(4), s->text(5), s->text(6), s->text(7),
                        s->integer(8), s->integer(9), s->integer(10), s->integer(11), s->integer(12), s->real(13),
                        s->real(14)});
      out.back().cache_read = s->integer(15);
      out.back().cache_write = s->integer(16);
    }
    // A wrong count is reported but the rows are still returned, so callers assert the size again
    // before they index.
    EXPECT_EQ(out.size(), n);
    return out;
  }

  // The JSON document at `path` once `done` holds for it, or after 5 s as it
  // stands (outcomes are committed once a second; streams end on their own time).
  json::Value poll(std::string_view path, const std::function<bool(const json::Value&)>& done) {
    json::Value doc;
    // 100 tries with 50 ms between them make the 5 s, plus the time the requests take.
    for (int i = 0; i < 100; ++i) {
      auto r = send("GET", path);
      EXPECT_TRUE(r && r->status == 200U);
      if (!r) {
        break;
      }
      // Text that does not parse becomes a default value, so `done` must cope with a document that
      // lacks the members it looks for.
      doc = json::parse(r->body).value_or(json::Value());
      if (done(doc)) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return doc;
  }
  // An exact match, so one exchange too many fails it as surely as one too few. The tests count on
  // page and metrics reads staying out of the total; otherwise polling would move it.
  static bool holds_requests(const json::Value& doc, std::uint64_t n) {
    const auto* totals = doc.find("totals");
    return totals != nullptr && totals->find("requests") != nullptr && *totals->find("requests") == json::Value(n);
  }

  test::NoonTimeZone noon_;  // every exchange of a test falls on one local day
  fs::path dir_;
};

// Five requests take five ways: remote, fast local by intent, bypass by header, local by model
// name, and a local failure that falls back. The last one tries two peers and still gives one row.
TEST_P(OutcomeTest, WholeAnswersOnEveryRoad) {
  start_with_ledger();
  // Defaults answer whatever has no scripted answer queued; the 500 pushed further down takes
  // precedence for one local request.
  upstream.set_default(ScriptedResponse::json(200, std::string(kUsage)));
  local.set_default(ScriptedResponse::json(200, std::string(kUsage)));
  ASSERT_EQ(chat(R"({"model":"gpt-4o","messages":[{"role":"user","content":"Hello"}]})")->status, 200U);
  ASSERT_EQ(chat(R"({"model":"gpt-4o","messages":[{"role":"user","content":"list the files"}]})")->status, 200U);
  ASSERT_EQ(chat(R"({"model":"gpt-4o","messages":[]})", {{"x-wardline-bypass", "true"}})->status, 200U);
  ASSERT_EQ(chat(R"({"model":"qwen2-vl-7b-instruct-q4_k_m","messages":[]})")->status, 200U);
  local.push(ScriptedResponse::json(500, "{}"));
  ASSERT_EQ(chat(R"({"model":"gpt-4o","messages":[{"role":"user","content":"list the files"}]})")->status, 200U);

  const auto r = rows(5);
  ASSERT_EQ(r.size(), 5U);
  EXPECT_EQ(r[0].route, "remote");
  EXPECT_EQ(r[0].side, "remote");
  EXPECT_EQ(r[0].family, "chat");
  EXPECT_EQ(r[0].model, "gpt-4o");
  EXPECT_EQ(r[0].status, 200);
  EXPECT_EQ(r[0].input, 10);
  EXPECT_EQ(r[0].output, 5);
  EXPECT_EQ(r[0].bytes, static_cast<std::int64_t>(kUsage.size()));
  EXPECT_EQ(r[0].failure, "");
  EXPECT_GT(r[0].total_ms, 0);
  // Timings vary between runs, so just their relation is fixed: the head cannot come later than
  // the end.
  EXPECT_LE(r[0].head_ms, r[0].total_ms);
  EXPECT_EQ(r[1].route, "fast-local");
  EXPECT_EQ(r[1].side, "local");
  EXPECT_EQ(r[1].model, "gpt-4o") << "the name the client asked for";
  EXPECT_EQ(r[1].intent, "SHELL");
  EXPECT_FALSE(r[1].reason.empty());
  EXPECT_EQ(r[1].input, 10);
  EXPECT_EQ(r[2].route, "bypass");
  EXPECT_EQ(r[2].intent, "");
  EXPECT_EQ(r[3].route, "local");
  EXPECT_EQ(r[3].side, "local");
  // The row describes the road that finally answered, and the note keeps why the local one did
  // not.
  EXPECT_EQ(r[4].route, "fallback-remote");
  EXPECT_EQ(r[4].side, "remote");
  EXPECT_EQ(r[4].note, "local model refused");
  for (const auto& row : r) {
    EXPECT_EQ(row.stream, 0);
  }
}

TEST_P(OutcomeTest, StreamsCountTheirUsageBytesAndBreaks) {
  start_with_ledger();
  // Usage arrives in an event of its own with empty choices, after the text, so the row's 21 and 9
  // can come from nowhere but that second event.
  const std::vector<Chunk> events = {
      "data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\n",
      "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":21,\"completion_tokens\":9}}\n\n", "data: [DONE]\n\n"};
  upstream.push(ScriptedResponse::sse(events));
  auto whole = chat(R"({"model":"gpt-4o","stream":true,"messages":[]})");
  ASSERT_TRUE(whole && whole->complete);
  auto broken = ScriptedResponse::sse({"data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\n"});
  // The connection is reset after the one event, before any usage or [DONE]. What the client makes
  // of it is ignored; the row is what counts.
  broken.ending = test::Ending::Reset;
  upstream.push(broken);
  (void)chat(R"({"model":"gpt-4o","stream":true,"messages":[]})");

  const auto r = rows(2);
  ASSERT_EQ(r.size(), 2U);
  EXPECT_EQ(r[0].route, "remote");
  EXPECT_EQ(r[0].stream, 1);
  EXPECT_EQ(r[0].status, 200);
  EXPECT_EQ(r[0].input, 21);
  EXPECT_EQ(r[0].output, 9);
  EXPECT_GT(r[0].bytes, 0);
  EXPECT_EQ(r[0].failure, "");
  // The answer had begun when the upstream broke off, so the failure lies in the body and not in
  // the connect.
  EXPECT_EQ(r[1].failure, "body");
}

// Nothing accepts connections at `closed`, so both calls fail before an answer starts. The client
// gets 502, and a row is written all the same, with the failure.
TEST_P(OutcomeTest, FailuresAndForwardedCalls) {
  start_with_ledger([this](config::Config& c) { c.server.upstream_url = closed.url("/v1"); });
  EXPECT_EQ(chat(R"({"model":"gpt-4o","messages":[]})")->status, 502U);
  auto forwarded = send("POST", "/v1/embeddings", {{"content-type", "application/json"}},
                        R"({"model":"text-embedding-3-small","input":"x"})");
  ASSERT_TRUE(forwarded);
  EXPECT_EQ(forwarded->status, 502U);
  const auto r = rows(2);
  ASSERT_EQ(r.size(), 2U);
  EXPECT_EQ(r[0].status, 502);
  EXPECT_EQ(r[0].failure, "connect");
  EXPECT_EQ(r[1].route, "forward");
  EXPECT_EQ(r[1].family, "embeddings");
  EXPECT_EQ(r[1].model, "text-embedding-3-small");
  EXPECT_EQ(r[1].failure, "connect");
}

TEST_P(OutcomeTest, ForwardedCallsCountTheirTokens) {
  start_with_ledger();
  upstream.push(
      ScriptedResponse::json(200, R"({"object":"list","data":[],"usage":{"prompt_tokens":8,"total_tokens":8}})"));
  auto r = send("POST", "/v1/embeddings", {{"content-type", "application/json"}},
                R"({"model":"text-embedding-3-small","input":"x"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200U);
  const auto rs = rows(1);
  ASSERT_EQ(rs.size(), 1U);
  EXPECT_EQ(rs[0].route, "forward");
  EXPECT_EQ(rs[0].status, 200);
  EXPECT_EQ(rs[0].input, 8);
  EXPECT_GT(rs[0].bytes, 0);
}

// Anthropic Messages answers, whole or streamed, report input and prompt-cache
// tokens apart; a stream gives its input in message_start and its output in
// message_delta, which in later API versions repeats the input. Every count
// reaches the outcome, /stats, /metrics and the ledger, priced at the cache
// rates; the events pass as they came, pings and errors too.
TEST_P(OutcomeTest, MessagesAnswersCountInputOutputAndCacheTokens) {
  // Prices are per million tokens, in the order input, output, cache read, cache write. The haiku
  // entry has no cache prices, and the expected cost below counts nothing for its 50 cached
  // tokens.
  start_with_ledger([](config::Config& c) {
    c.pricing = {{"claude-sonnet-*", 3, 15, 0.3, 3.75}, {"claude-haiku-*", 1, 5, {}, {}}};
  });
  const auto event = [](std::string_view name, std::string_view data) {
    return Chunk("event: " + std::string(name) + "\ndata: " + std::string(data) + "\n\n");
  };
  // Usage sits inside `message` here but at the top level in message_delta, so it has to be found
  // in both places.
  const auto start_event = [&](std::string_view usage) {
    return event("message_start",
                 R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant",)"
                 R"("content":[],"model":"claude-sonnet-4-5","stop_reason":null,"usage":)" +
                     std::string(usage) + "}}");
  };
  const Chunk ping = event("ping", R"({"type": "ping"})");
  // Text that reads like usage is no usage.
  const Chunk text =
      event("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":)"
                                   R"({"type":"text_delta","text":"{\"usage\":{\"output_tokens\":999}}"}})");
  const auto delta = [&](std::string_view usage) {
    return event("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},)"
                                  R"("usage":)" +
                                      std::string(usage) + "}");
  };
  const Chunk stop = event("message_stop", R"({"type":"message_stop"})");
  // message_start cut inside its usage, and again inside a key.
  const std::string whole_start =
      start_event(
          R"({"input_tokens":25,"cache_creation_input_tokens":0,"cache_read_input_tokens":900,"output_tokens":1})")
          .data;
  // The first piece then ends in "cach and the second begins with e_read_input_tokens":900, so the
  // 900 is found only if text is carried over from one chunk to the next.
  const std::size_t cut = whole_start.find("cache_read");

  struct Case {
    std::string_view name;
    std::string target, model;
    ScriptedResponse answer;
    std::int64_t input, output, cache_read, cache_write;
  };
  // Later counts replace earlier ones and are not added: in the second case output 1 then 15 gives
  // 15, and in the third input 4 twice gives 4 while cache writes go from 0 to 300. The error case
  // never reaches message_delta, so the 1 from message_start stands. The 42 of the token count is
  // outside a usage object and counts as 0.
  const Case cases[] = {
      {"whole answer", "/v1/messages", "claude-sonnet-4-5",
       ScriptedResponse::json(200, R"({"id":"msg_0","type":"message","role":"assistant","content":[{"type":"text",)"
                                   R"("text":"Hi"}],"stop_reason":"end_turn","usage":{"input_tokens":12,)"
                                   R"("cache_creation_input_tokens":100,"cache_read_input_tokens":2000,)"
                                   R"("output_tokens":30}})"),
       12, 30, 2000, 100},
      {"stream, output in message_delta", "/v1/messages", "claude-sonnet-4-5",
       ScriptedResponse::sse({Chunk(whole_start.substr(0, cut + 4)), Chunk(whole_start.substr(cut + 4)), ping, text,
                              delta(R"({"output_tokens":15})"), stop}),
       25, 15, 900, 0},
      {"stream, message_delta repeats the input", "/v1/messages", "claude-sonnet-4-5",
       ScriptedResponse::sse(
           {start_event(
                R"({"input_tokens":4,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"output_tokens":1})"),
            text,
            delta(R"({"input_tokens":4,"cache_creation_input_tokens":300,"cache_read_input_tokens":0,)"
                  R"("output_tokens":20})"),
            stop}),
       4, 20, 0, 300},
      {"stream ended by an error event", "/v1/messages", "claude-haiku-4-5",
       ScriptedResponse::sse(
           {start_event(
                R"({"input_tokens":8,"cache_creation_input_tokens":0,"cache_read_input_tokens":50,"output_tokens":1})"),
            ping, event("error", R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})")}),
       8, 1, 50, 0},
      {"token count", "/v1/messages/count_tokens", "claude-sonnet-4-5",
       ScriptedResponse::json(200, R"({"input_tokens":42})"), 0, 0, 0, 0},
  };
  // The requests go one after another, so row i later belongs to case i.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    upstream.push(c.answer);
    auto r = send("POST", c.target, {{"content-type", "application/json"}, {"anthropic-version", "2023-06-01"}},
                  R"({"model":")" + c.model + R"(","max_tokens":64,"messages":[{"role":"user","content":"Hi"}]})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 200U);
    std::string sent = c.answer.body;
    for (const auto& chunk : c.answer.chunks) {
      sent += chunk.data;
    }
    EXPECT_EQ(r->body, sent) << "the answer passes untouched";
  }

  std::uint64_t input = 0, output = 0, cache_read = 0, cache_write = 0;
  double cost = 0;
  // The sums come to input 49 (12+25+4+8), output 66 (30+15+20+1), cache read 2950 and cache write
  // 400.
  for (const auto& c : cases) {
    input += c.input;
    output += c.output;
    cache_read += c.cache_read;
    cache_write += c.cache_write;
    // The sonnet cases give 41*3 + 65*15 + 2900*0.3 + 400*3.75 = 3468 and haiku 8*1 + 1*5 = 13,
    // together 3481 / 1e6 = 0.003481.
    cost += c.model == "claude-haiku-4-5"
                ? (c.input * 1.0 + c.output * 5.0) / 1e6
                : (c.input * 3.0 + c.output * 15.0 + c.cache_read * 0.3 + c.cache_write * 3.75) / 1e6;
  }
  // These counters go by family and not by route: they take in all five calls, though four of them
  // are stored with route remote.
  EXPECT_TRUE(counters_are(proxy->stats(), "forwarded/messages",
                           {{"requests", std::size(cases)},
                            {"input_tokens", input},
                            {"output_tokens", output},
                            {"cache_read_tokens", cache_read},
                            {"cache_write_tokens", cache_write}}));
  const std::string metrics = send("GET", "/metrics")->body;
  // fmt turns doubled braces into single ones. The newline after the number keeps 2950 from
  // matching a longer figure such as 29500.
  EXPECT_NE(metrics.find(fmt::format("wardline_forwarded_tokens_total{{family=\"messages\",kind=\"cache_read\"}} {}\n",
                                     cache_read)),
            std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find(fmt::format("wardline_forwarded_tokens_total{{family=\"messages\",kind=\"cache_write\"}} {}\n",
                                     cache_write)),
            std::string::npos);

  const auto doc = poll("/ledger.json?range=today", [&](const json::Value& d) { return holds_requests(d, 5); });
  ASSERT_TRUE(holds_requests(doc, 5)) << json::write(doc);
  const auto& totals = *doc.find("totals");
  EXPECT_EQ(*totals.find("remote_input_tokens"), json::Value(input));
  EXPECT_EQ(*totals.find("remote_cache_read_tokens"), json::Value(cache_read));
  EXPECT_EQ(*totals.find("remote_cache_write_tokens"), json::Value(cache_write));
  // Adding the terms in another order can change the last digits of a double, hence the tolerance.
  EXPECT_NEAR(std::get<double>(totals.find("cost_spent")->storage()), cost, 1e-12);

  const auto r = rows(std::size(cases));
  ASSERT_EQ(r.size(), std::size(cases));
  for (std::size_t i = 0; i < r.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Messages are routed (here remote); counting tokens is a call forwarded as it came.
    EXPECT_EQ(r[i].route, cases[i].target == "/v1/messages" ? "remote" : "forward");
    EXPECT_EQ(r[i].family, "messages");
    EXPECT_EQ(r[i].stream, cases[i].answer.chunks.empty() ? 0 : 1);
    EXPECT_EQ(r[i].input, cases[i].input);
    EXPECT_EQ(r[i].output, cases[i].output);
    EXPECT_EQ(r[i].cache_read, cases[i].cache_read);
    EXPECT_EQ(r[i].cache_write, cases[i].cache_write);
  }
}

TEST_P(OutcomeTest, LedgerJsonGivesTheRangeFiguresWithPrices) {
  start_with_ledger([](config::Config& c) { c.pricing = {{"gpt-4o", 2.5, 10, std::nullopt, std::nullopt}}; });
  upstream.set_default(ScriptedResponse::json(200, std::string(kUsage)));
  local.set_default(ScriptedResponse::json(200, std::string(kUsage)));
  ASSERT_EQ(chat(R"({"model":"gpt-4o","messages":[{"role":"user","content":"Hello"}]})")->status, 200U);
  ASSERT_EQ(chat(R"({"model":"gpt-4o","messages":[{"role":"user","content":"list the files"}]})")->status, 200U);
  // Committed within a second; the page's figures then hold both.
  const auto doc = poll("/ledger.json?range=today", [](const json::Value& d) { return holds_requests(d, 2); });
  ASSERT_TRUE(holds_requests(doc, 2)) << json::write(doc);
  const auto& totals = *doc.find("totals");
  EXPECT_EQ(*totals.find("requests"), json::Value(2));
  EXPECT_EQ(*totals.find("local_requests"), json::Value(1));
  EXPECT_EQ(*totals.find("tokens_avoided"), json::Value(15));
  // Tokens the local model served are priced as the gpt-4o the client asked for: 10*2.5 + 5*10 =
  // 75, or 0.000075.
  EXPECT_NEAR(std::get<double>(totals.find("cost_avoided")->storage()), (10 * 2.5 + 5 * 10) / 1e6, 1e-15);
  EXPECT_NEAR(std::get<double>(totals.find("cost_spent")->storage()), (10 * 2.5 + 5 * 10) / 1e6, 1e-15);
  EXPECT_EQ(doc.find("range")->as_string(), "today");
  EXPECT_EQ(doc.find("days")->as_array().size(), 1U);
  EXPECT_EQ(doc.find("routes")->as_array().size(), 2U);
  // The ledger began with this test, so the longer ranges hold the same two requests. No polling
  // is needed, as the rows were seen committed above.
  for (const char* range : {"start", "7d", "30d"}) {
    auto r = send("GET", std::string("/ledger.json?range=") + range);
    ASSERT_TRUE(r);
    const auto other = json::parse(r->body);
    EXPECT_EQ(other->find("range")->as_string(), range);
    EXPECT_EQ(*other->find("totals")->find("requests"), json::Value(2)) << range;
  }
  auto metrics = send("GET", "/metrics");
  ASSERT_TRUE(metrics);
  // The leading newline ties the match to the start of a line, so a comment line that mentions the
  // metric cannot satisfy it.
  EXPECT_NE(metrics->body.find("\nwardline_ledger_dropped_total 0\n"), std::string::npos);
}

// /stats, the metrics, the status board and the ledger read one record per
// exchange, so they agree: on what an upstream failure is (not a local
// attempt that fell back, nor a refused request), and on the local share.
TEST_P(OutcomeTest, TheViewsAgreeOnEveryFigure) {
  start_with_ledger([this](config::Config& c) {
    c.upstreams = {{"dead", closed.url("/v1"), std::nullopt, std::nullopt, {"dead-model"}}};
  });
  const std::string hello = R"("messages":[{"role":"user","content":"Write me a poem about the sea"}])";
  const std::string shell = R"("messages":[{"role":"user","content":"list the files"}])";
  upstream.push(ScriptedResponse::json(200, std::string(kUsage)));
  EXPECT_EQ(chat(R"({"model":"gpt-4o",)" + hello + "}")->status, 200U);
  local.push(ScriptedResponse::json(200, std::string(kUsage)));
  EXPECT_EQ(chat(R"({"model":"gpt-4o",)" + shell + "}")->status, 200U);
  local.push(ScriptedResponse::json(500, "{}"));  // falls back: no upstream failure
  upstream.push(ScriptedResponse::json(200, std::string(kUsage)));
  EXPECT_EQ(chat(R"({"model":"gpt-4o",)" + shell + "}")->status, 200U);
  auto broken = ScriptedResponse::sse({"data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\n"});
  broken.ending = test::Ending::Reset;
  upstream.push(broken);
  (void)chat(R"({"model":"gpt-4o","stream":true,)" + hello + "}");
  // An upstream 503 reaches the client as it is and counts as a failure, while the 502 that
  // follows is the answer to a failed connect.
  upstream.push(ScriptedResponse::json(503, R"({"error":{"message":"overloaded"}})"));
  EXPECT_EQ(chat(R"({"model":"gpt-4o",)" + hello + "}")->status, 503U);
  EXPECT_EQ(chat(R"({"model":"dead-model",)" + hello + "}")->status, 502U);
  // Refused for its content type, so it is in the ledger's total of 8 but in neither the local nor
  // the remote figure.
  auto refused = send("POST", "/v1/chat/completions", {{"content-type", "text/plain"}}, "hello");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 415U);
  upstream.push(ScriptedResponse::json(200, R"({"data":[],"usage":{"prompt_tokens":8,"total_tokens":8}})"));
  auto forwarded = send("POST", "/v1/embeddings", {{"content-type", "application/json"}},
                        R"({"model":"text-embedding-3-small","input":"x"})");
  ASSERT_TRUE(forwarded);
  EXPECT_EQ(forwarded->status, 200U);

  // Every stream has ended once none is open.
  const auto board = poll("/status.json", [](const json::Value& d) {
    const auto* headline = d.find("headline");
    return headline != nullptr && *headline->find("streams_open") == json::Value(0);
  });
  ASSERT_NE(board.find("headline"), nullptr);
  const auto& headline = *board.find("headline");
  const std::string metrics = send("GET", "/metrics")->body;
  // The timeout line is expected with 0, so a kind that did not occur is still written. The
  // fallback has its own metric and does not add to status_5xx, which stays at 1 for the 503.
  for (const auto* line :
       {"wardline_upstream_failures_total{kind=\"connect\"} 1\n",
        "wardline_upstream_failures_total{kind=\"timeout\"} 0\n", "wardline_upstream_failures_total{kind=\"body\"} 1\n",
        "wardline_upstream_failures_total{kind=\"status_5xx\"} 1\n",
        "wardline_local_fallbacks_total{reason=\"status\"} 1\n"}) {
    EXPECT_NE(metrics.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(*headline.find("upstream_failures"), json::Value(3));
  EXPECT_EQ(*proxy->stats().find("remote")->find("stream_mid_errors"), json::Value(1));
  EXPECT_EQ(*headline.find("requests_local"), json::Value(1));
  // Of eight exchanges six were routed: one local, and five remote, namely the plain answer, the
  // fallback, the broken stream, the 503 and the failed connect.
  EXPECT_EQ(*headline.find("requests_remote"), json::Value(5));

  // The ledger's history gives the same share: of the routed requests.
  const auto history = poll("/ledger.json?range=today", [](const json::Value& d) { return holds_requests(d, 8); });
  ASSERT_TRUE(holds_requests(history, 8)) << json::write(history);
  // The ledger gives a fraction and the board a percentage: 1 of 6 is about 0.1667 against 16.67,
  // hence the factor 100.
  EXPECT_DOUBLE_EQ(std::get<double>(history.find("totals")->find("local_share")->storage()) * 100,
                   std::get<double>(headline.find("local_share_pct")->storage()));

  const auto r = rows(8);
  ASSERT_EQ(r.size(), 8U);
  int failed = 0;
  for (const auto& row : r) {
    failed +=
        row.failure == "connect" || row.failure == "timeout" || row.failure == "body" || row.failure == "status_5xx";
  }
  EXPECT_EQ(failed, 3);
  EXPECT_EQ(r[2].route, "fallback-remote");
  // The local 500 leaves no failure on the row, since the exchange as a whole succeeded.
  EXPECT_EQ(r[2].failure, "");
  EXPECT_EQ(r[6].route, "refused");
  EXPECT_EQ(r[6].status, 415);
  EXPECT_EQ(r[7].route, "forward");
}

// Nothing here turns the ledger on, so the page answers with the range it understood and no
// figures.
TEST_P(OutcomeTest, LedgerJsonWithoutALedger) {
  start();
  auto r = send("GET", "/ledger.json?range=7d");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"enabled":false,"range":"7d"})");
}

// The range is found with other parameters around it, even a bare name such as y. An unknown word
// or an empty query falls back to today.
TEST(LedgerRangeTest, QueryNamesTheRange) {
  EXPECT_EQ(ledger_range("?range=start"), LedgerRange::Start);
  EXPECT_EQ(ledger_range("?x=1&range=7d"), LedgerRange::Week);
  EXPECT_EQ(ledger_range("?range=30d&y"), LedgerRange::Month);
  EXPECT_EQ(ledger_range("?range=bogus"), LedgerRange::Today);
  EXPECT_EQ(ledger_range(""), LedgerRange::Today);
}

// Runs the OutcomeTest cases over both HTTP versions; LedgerRangeTest is a plain TEST and runs
// once.
INSTANTIATE_TEST_SUITE_P(Protocols, OutcomeTest, ::testing::Values(Protocol::Http1, Protocol::Http2), protocol_name);

}  // namespace
}  // namespace wardline::server::testing
