// The status board behind /status.json: its bounds under any traffic, its
// ten-second buckets over wall-clock time, and what the roads report to it
// end to end, with the page and its headers at /.
#include <fstream>
#include <sstream>
#include <thread>

#include "base/utf8.hpp"
#include "json/reader.hpp"
#include "server/proxy_fixture.hpp"
#include "views/status_board.hpp"

namespace wardline::server::testing {
namespace {

using namespace std::chrono_literals;
using test::Chunk;
using test::ScriptedResponse;

// Exercises the status board in two ways: alone, fed with made-up outcomes, and behind a running
// proxy whose peers are scripted. A board test hands outcomes to the board, some through list()
// first and then count() with the id that list() gave, and reads the result back from a snapshot.
// Snapshots go through the JSON writer and reader, so the checks see the types a client of the
// endpoint would see. The proxy tests send one request per route, poll until no stream is open,
// and compare totals, decisions, buckets and models with what the peers were told to answer.
std::uint64_t number(const json::Value* v) {
  EXPECT_NE(v, nullptr);
  // EXPECT_NE records a failure but does not return, so null still needs its own branch. A value
  // the reader stored as another type, such as a double or a string, makes std::get throw, which
  // also fails the test.
  return v == nullptr ? 0 : std::get<std::uint64_t>(v->storage());
}

// The result refers into v, so the document must stay alive while it is used. The callers keep the
// parsed document in a local, or finish with it inside one expression.
const json::Value& at(const json::Value& v, std::string_view key) {
  static const json::Value missing;
  const auto* found = v.find(key);
  EXPECT_NE(found, nullptr) << key;
  // A missing key yields a static null value, so the reference stays valid after the failure is
  // recorded.
  return found == nullptr ? missing : *found;
}

json::Value parsed(const json::Value& doc) {
  // Through the writer and reader, as the page gets it.
  auto value = json::parse(json::write(doc));
  EXPECT_TRUE(value);
  return value ? *value : json::Value();
}

// A wall clock the test moves by hand.
struct FakeClock {
  // Starting on a bucket edge makes the later steps exact: 25 s on is 5 s into the second bucket
  // after this one.
  std::chrono::system_clock::time_point now{std::chrono::seconds(1'700'000'000)};  // a multiple of 10 s
  StatusBoard::WallClock clock() {
    // The function holds a pointer to this object and reads the time at each call. The clock must
    // therefore outlive the board and stay where it is; declaring it before the board ensures the
    // first.
    return [this] { return now; };
  }
};

// A routed exchange's outcome as the board reads it.
ledger::Outcome outcome(std::string_view model, Route route, unsigned status = 200, std::uint64_t bytes = 0) {
  // Tokens, intent and confidence keep their defaults here; tests that need them set them on the
  // returned value.
  ledger::Outcome o;
  o.model = std::string(model);
  o.route = route_name(route);
  o.status = status;
  o.bytes = bytes;
  return o;
}

TEST(StatusBoardTest, StaysWithinItsBoundsUnderTenThousandModelNames) {
  StatusBoard board;
  Stats stats;
  // Long names with a multi-byte character across the cut.
  const std::string padding(StatusBoard::kMaxModelBytes - 1, 'm');
  std::size_t size_at_100 = 0;
  for (int i = 0; i < 10'000; ++i) {
    // The two-byte character starts at the last byte the limit allows, so only its first half
    // would fit. The cut has to fall before it, which also drops the number that made each name
    // different.
    const std::string model = padding + "\xC3\xA9-" + std::to_string(i);
    // The routes take turns, so each gets an equal share of the 10,000 exchanges.
    auto o = outcome(model, static_cast<Route>(i % kRouteCount), 200, 100);
    o.input_tokens = 3;
    o.output_tokens = 4;
    // The entry is listed with 100 bytes, then count() gets the id and 1000 bytes, as for a stream
    // whose size is known only at its end.
    const auto id = board.list(o);
    o.bytes = 1000;
    board.count(o, id);
    stats.record_remote(model, 3, 4);
    // Five further records, with no tokens, bring the total of requests in the counters to 10,005.
    if (i < 5) {
      stats.record_remote(model, 0, 0);  // the busiest names
    }
    // The size after 100 exchanges is the yardstick for the size after 10,000. The 4096 bytes of
    // slack below leave room for longer numbers, but not for entries from 9,900 more names.
    if (i == 99) {
      size_at_100 = json::write(board.snapshot(stats.snapshot(), 100, "local")).size();
    }
  }
  const auto doc = parsed(board.snapshot(stats.snapshot(), 10'000, "local"));
  const auto written = json::write(doc).size();
  EXPECT_LT(written, 64u * 1024) << "the page polls this every 2 s";
  EXPECT_LT(written, size_at_100 + 4096) << "grew with the traffic: " << size_at_100 << " -> " << written;

  const auto& decisions = at(doc, "decisions").as_array();
  ASSERT_EQ(decisions.size(), StatusBoard::kDecisions);
  for (std::size_t i = 0; i < decisions.size(); ++i) {
    const auto& model = at(decisions[i], "model").as_string();
    EXPECT_EQ(model, padding) << "cut before the character that crosses the limit";
    // 1000 is the value given to count(), so the size from list() was replaced and no second entry
    // was added.
    EXPECT_EQ(number(decisions[i].find("bytes")), 1000u);
  }
  // Names this long share the counters' "(other models)" entry.
  EXPECT_EQ(number(doc.find("models_total")), 1u);
  // The per-model map would hold names outside the bounded "models" list, so the board's document
  // must leave it out of its copy of the counters.
  EXPECT_EQ(at(doc, "stats").find("per_model"), nullptr);
  const auto& models = at(doc, "models").as_array();
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(at(models[0], "model").as_string(), Stats::kOtherModels);
  // 10,000 from the loop and the five extra ones, all under the shared entry.
  EXPECT_EQ(number(models[0].find("requests")), 10'005u);

  // Short names keep entries of their own, listed busiest first.
  Stats few;
  // The names arrive as b, a, c and are expected as a, c, b. Neither arrival order nor
  // alphabetical order gives that, so only sorting by requests (3, 2, 1) passes.
  for (const auto& [name, times] : {std::pair<std::string, int>{"b", 1}, {"a", 3}, {"c", 2}}) {
    for (int i = 0; i < times; ++i) {
      few.record_remote(name, 1, 1);
    }
  }
  const auto few_doc = parsed(board.snapshot(few.snapshot(), 0, "local"));
  const auto& listed = at(few_doc, "models").as_array();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(at(listed[0], "model").as_string(), "a");
  EXPECT_EQ(at(listed[1], "model").as_string(), "c");
  EXPECT_EQ(at(listed[2], "model").as_string(), "b");
  const auto& headline = at(doc, "headline");
  // Two of the five routes are local: 10,000 / 5 * 2 = 4,000. The other three make the 6,000
  // below.
  EXPECT_EQ(number(headline.find("requests_local")), 4'000u);
  EXPECT_EQ(number(headline.find("requests_remote")), 6'000u);
  // The tokens of the fast-local and local routes stayed off the remote side.
  EXPECT_EQ(number(headline.find("tokens_avoided")), 4'000u * 7);
  // 4,000 of 10,000 is 40 percent. The value must also come back from the reader as a double,
  // since std::get<double> throws on an integer.
  EXPECT_EQ(std::get<double>(at(headline, "local_share_pct").storage()), 40.0);
}

TEST(StatusBoardTest, DecisionsComeNewestFirstAndAStreamsSizeReachesOnlyItsOwnEntry) {
  StatusBoard board;
  Stats stats;
  auto classified = outcome("gpt-4o", Route::FastLocal);
  classified.intent = "SHELL";
  // 0.75 is exact in binary, so it survives the step from float to text to double and can be
  // compared with ==.
  classified.confidence = 0.75F;
  // Listing comes before the three other exchanges, so this entry is the oldest although its size
  // is reported last.
  const auto first = board.list(classified);
  for (int i = 0; i < 3; ++i) {
    // An id of 0 stands for an exchange that was not listed before, so count() adds the entry
    // itself.
    board.count(outcome("m" + std::to_string(i), Route::Remote, 502, 10), 0);
  }
  classified.bytes = 4321;
  // The id leads back to the listed entry: it gets its size in place and keeps its position as the
  // oldest.
  board.count(classified, first);
  auto doc = parsed(board.snapshot(stats.snapshot(), 0, "local"));
  const auto& decisions = at(doc, "decisions").as_array();
  // One listed entry and three counted ones. Five would mean that the count with an id had added
  // another.
  ASSERT_EQ(decisions.size(), 4u);
  EXPECT_EQ(at(decisions[0], "model").as_string(), "m2");
  EXPECT_EQ(at(decisions[3], "model").as_string(), "gpt-4o");
  EXPECT_EQ(at(decisions[3], "route").as_string(), "fast-local");
  EXPECT_EQ(at(decisions[3], "intent").as_string(), "SHELL");
  EXPECT_EQ(std::get<double>(at(decisions[3], "confidence").storage()), 0.75);
  EXPECT_EQ(number(decisions[3].find("bytes")), 4321u);
  // An outcome without a classifier result shows null, which a reader can tell from an empty
  // intent or a confidence of zero.
  EXPECT_TRUE(at(decisions[0], "intent").is_null());
  EXPECT_TRUE(at(decisions[0], "confidence").is_null());
  EXPECT_EQ(number(decisions[0].find("status")), 502u);

  // A stream that outlives its entry does not write into the entry now in its slot.
  for (std::size_t i = 0; i < StatusBoard::kDecisions; ++i) {
    // As many new entries as the list holds push out all the earlier ones, including the one that
    // the id in first belongs to.
    board.count(outcome("later", Route::Local, 200, 7), 0);
  }
  classified.bytes = 999;
  // The id is now stale. If it were taken as a bare slot number, 999 would land in one of the new
  // entries, so the loop below looks at each of them for the 7 bytes it was given.
  board.count(classified, first);
  doc = parsed(board.snapshot(stats.snapshot(), 0, "local"));
  for (const auto& d : at(doc, "decisions").as_array()) {
    EXPECT_EQ(number(d.find("bytes")), 7u);
  }

  // Forwarded API calls are no routing decisions.
  auto forwarded = outcome("text-embedding-3-small", Route::Remote);
  forwarded.route = ledger::kForwardRoute;
  // 0 is the id for "no entry", so the caller can hand it on to count() without a special case.
  EXPECT_EQ(board.list(forwarded), 0u);
  board.count(forwarded, 0);
  EXPECT_EQ(at(parsed(board.snapshot(stats.snapshot(), 0, "local")), "decisions").as_array().size(),
            StatusBoard::kDecisions);
}

TEST(StatusBoardTest, BucketsFollowTheWallClockAndIdlePeriodsReadAsZeros) {
  FakeClock clock;
  StatusBoard board(clock.clock());
  Stats stats;
  // Each call takes a new snapshot, so the series is the one seen at the clock's present time. The
  // group is a measure, and the key below it is a route for requests and a side for tokens.
  const auto series = [&](std::string_view group, std::string_view key) {
    const auto doc = parsed(board.snapshot(stats.snapshot(), 0, "local"));
    std::vector<std::uint64_t> out;
    for (const auto& v : at(at(at(doc, "buckets"), group), key).as_array()) {
      out.push_back(std::get<std::uint64_t>(v.storage()));
    }
    // The fixed indices below rely on 90 buckets, fifteen minutes of ten seconds, with 89 as the
    // current one. ASSERT cannot be used here because it returns without a value and this lambda
    // returns one.
    EXPECT_EQ(out.size(), StatusBoard::kBuckets);
    return out;
  };
  auto with_tokens = outcome("a", Route::Bypass);
  with_tokens.input_tokens = 5;
  with_tokens.output_tokens = 6;
  board.count(with_tokens, 0);
  // From the edge at 0 s to 25 s the board moves on by 25 / 10 = 2 buckets. The first count slides
  // from index 89 to 87, and 88 covers 10 to 20 s, when nothing happened.
  clock.now += 25s;  // two buckets later, a third one in
  board.count(outcome("a", Route::Bypass), 0);
  board.count(outcome("a", Route::Bypass), 0);

  auto bypass = series("requests", "bypass");
  EXPECT_EQ(bypass[87], 1u);
  EXPECT_EQ(bypass[88], 0u) << "an idle ten seconds";
  EXPECT_EQ(bypass[89], 2u) << "the current bucket is the last";
  // Requests are split by route but tokens by side, so a bypassed exchange adds its tokens to
  // "remote" while the "remote" request series stays at zero.
  EXPECT_EQ(series("input_tokens", "remote")[87], 5u);
  EXPECT_EQ(series("output_tokens", "remote")[87], 6u);
  EXPECT_EQ(series("requests", "remote")[89], 0u);

  // Fifteen minutes on, the first bucket's slot comes round again: its old
  // counts are gone and the new ones start from zero.
  clock.now += 900s - 25s;
  // Read before anything new is counted: the old slot must show zero by its age alone, without a
  // write to clear it. 900 s is 90 buckets on, so the window now starts at 10 s and the count from
  // 0 s is outside.
  bypass = series("requests", "bypass");
  EXPECT_EQ(bypass[87], 0u);
  EXPECT_EQ(bypass[88], 0u);
  EXPECT_EQ(bypass[89], 0u) << "the slot of the first bucket, not yet reused";
  board.count(outcome("a", Route::Bypass), 0);
  bypass = series("requests", "bypass");
  // The reused slot held 1, so 2 here would mean that the new count was added to the old one.
  EXPECT_EQ(bypass[89], 1u);
  // The two requests came in bucket 2 and the current one is bucket 90, so they stand 88 places
  // before index 89.
  EXPECT_EQ(bypass[1], 2u) << "the bucket of the two requests, 88 buckets back";
  const auto doc = parsed(board.snapshot(stats.snapshot(), 0, "local"));
  // 1 + 2 + 1 requests, with bypassed ones counted as remote.
  EXPECT_EQ(number(at(doc, "headline").find("requests_remote")), 4u) << "the totals keep what the buckets dropped";
}

TEST(StatusBoardTest, ModelNamesAreCutAtCharacterBoundaries) {
  struct Case {
    std::string_view name, text;
    // Counted in bytes, not characters. The four-byte character after "a" needs a limit of 5 to
    // fit; with 3 the cut goes back to its start and leaves "a".
    std::size_t limit;
    std::string_view want;
  };
  const Case cases[] = {
      {"short", "abc", 5, "abc"},
      {"exact", "abcde", 5, "abcde"},
      {"ascii", "abcdef", 5, "abcde"},
      {"two-byte across", "abcd\xC3\xA9", 5, "abcd"},
      {"four-byte across", "a\xF0\x9F\x98\x80z", 3, "a"},
      {"four-byte whole", "a\xF0\x9F\x98\x80z", 5, "a\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::cut_utf8(c.text, c.limit), c.want);
  }
}

TEST(StatusPageTest, IsSelfContainedAndSmall) {
  const std::string_view page = status_page_html();
  // Binary mode keeps line ends as they are on platforms that translate them, since the comparison
  // is byte for byte. A file that cannot be opened gives an empty text, which does not equal the
  // page.
  std::ifstream file(WARDLINE_SOURCE_DIR "/src/views/status_page.html", std::ios::binary);
  std::stringstream source;
  source << file.rdbuf();
  EXPECT_EQ(page, source.str()) << "the program serves the file as it is in the repository";
  EXPECT_LT(page.size(), 60u * 1024);
  // Nothing the browser would fetch from elsewhere.
  for (const std::string_view needle : {"http:", "https:", " src=", "href=", "@import", "url(", "<link", "<iframe"}) {
    // This is a plain text search, so even a comment or an XML namespace containing "http:" fails
    // it.
    EXPECT_EQ(page.find(needle), std::string_view::npos) << needle;
  }
  EXPECT_NE(page.find("/status.json"), std::string_view::npos);
  EXPECT_NE(page.find("prefers-color-scheme"), std::string_view::npos);
}

// Every road reports its decision, its tokens by side and, for a stream, its
// size when it ends; a failure counts as one.
using StatusRoadsTest = ProxyTest;

// One whole server-sent event, closed by its blank line. The test uses its length again to work
// out the expected stream sizes.
std::string usage_event(int prompt, int completion) {
  return "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":" + std::to_string(prompt) +
         ",\"completion_tokens\":" + std::to_string(completion) + "}}\n\n";
}

TEST_P(StatusRoadsTest, EveryRoadIsRecordedWithItsTokensAndStatus) {
  start([&](config::Config& c) {
    c.llm.model = "local-model";
    // The one model of this upstream points at a port where nothing listens, so a request for it
    // fails to connect and needs no scripted answer.
    c.upstreams = {{"dead", closed.url("/v1"), std::nullopt, std::nullopt, {"dead-model"}}};
  });
  constexpr std::string_view kUsage = R"({"usage":{"prompt_tokens":10,"completion_tokens":5}})";
  const std::string shell = R"("messages":[{"role":"user","content":"list the files in this directory"}])";
  const std::string hello = R"("messages":[{"role":"user","content":"Write me a poem about the sea"}])";

  // Each answer is queued before the request that takes it. The token numbers differ between most
  // answers, so a sum on the wrong side shows.
  upstream.push(ScriptedResponse::json(200, std::string(kUsage)));  // remote
  ASSERT_TRUE(chat(R"({"model":"gpt-4o",)" + hello + "}"));
  upstream.push(ScriptedResponse::json(200, std::string(kUsage)));  // bypass
  ASSERT_TRUE(chat(R"({"model":"gpt-4o",)" + hello + "}", {{"x-wardline-bypass", "true"}}));
  local.push(ScriptedResponse::json(200, R"({"usage":{"prompt_tokens":1,"completion_tokens":2}})"));  // fast-local
  ASSERT_TRUE(chat(R"({"model":"gpt-4o",)" + shell + "}"));
  local.push(ScriptedResponse::sse({Chunk(usage_event(3, 4)), Chunk("data: [DONE]\n\n")}));  // local, streamed
  ASSERT_TRUE(chat(R"({"model":"local-model","stream":true,)" + hello + "}"));
  // The local server's overflow message sends this stream on to the upstream, so one request uses
  // up an answer from each peer.
  local.push(ScriptedResponse::json(400, R"({"error":"prompt exceeds the context"})"));  // fallback-remote
  upstream.push(ScriptedResponse::sse({Chunk(usage_event(20, 30)), Chunk("data: [DONE]\n\n")}));
  const auto fallback = chat(R"({"model":"gpt-4o","stream":true,)" + shell + "}");
  ASSERT_TRUE(fallback);
  const auto failed = chat(R"({"model":"dead-model",)" + hello + "}");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 502u);

  // A tap reports its size when the session lets go of the stream.
  json::Value doc;
  // The client can have the whole stream before its end is recorded, so the page is polled until
  // no stream is open. If five seconds pass first, the last document is kept and the check on
  // streams_open fails.
  for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
    auto r = send("GET", "/status.json");
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->status, 200u);
    EXPECT_EQ(r->header("content-type"), "application/json");
    auto value = json::parse(r->body);
    ASSERT_TRUE(value) << r->body;
    doc = std::move(*value);
    if (number(at(doc, "headline").find("streams_open")) == 0) {
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  const auto& headline = at(doc, "headline");
  EXPECT_EQ(number(headline.find("streams_open")), 0u);
  // The fast-local answer and the stream that named the local model. The four remote ones are the
  // plain, bypassed, fallen-back and failed requests.
  EXPECT_EQ(number(headline.find("requests_local")), 2u);
  EXPECT_EQ(number(headline.find("requests_remote")), 4u);
  // Only the refused connection counts; the local 400 that led to the fallback does not.
  EXPECT_EQ(number(headline.find("upstream_failures")), 1u);
  EXPECT_EQ(number(headline.find("tokens_avoided")), 1u + 2 + 3 + 4);
  const auto& input = at(headline, "input_tokens_by_side");
  // The fast-local answer's prompt token stands under "local", the local stream's three under
  // "llm".
  EXPECT_EQ(number(input.find("local")), 1u);
  EXPECT_EQ(number(input.find("llm")), 3u);
  EXPECT_EQ(number(input.find("remote")), 10u + 10 + 20);

  // Intents: "?" for any (the classifier ran), "" for none (it did not).
  struct Want {
    std::string_view model, route, intent;
    unsigned status;
    std::size_t bytes;  // of the upstream's body
  };
  const std::string done = "data: [DONE]\n\n";
  // Newest first, so the rows run against the order in which the requests were sent.
  const Want wants[] = {
      {"dead-model", "remote", "?", 502, failed->body.size()},  // wardline's JSON error
      {"gpt-4o", "fallback-remote", "SHELL", 200, usage_event(20, 30).size() + done.size()},
      {"local-model", "local", "", 200, usage_event(3, 4).size() + done.size()},
      {"gpt-4o", "fast-local", "SHELL", 200,
       std::string_view(R"({"usage":{"prompt_tokens":1,"completion_tokens":2}})").size()},
      {"gpt-4o", "bypass", "", 200, kUsage.size()},
      {"gpt-4o", "remote", "?", 200, kUsage.size()},
  };
  const auto& decisions = at(doc, "decisions").as_array();
  ASSERT_EQ(decisions.size(), std::size(wants));
  for (std::size_t i = 0; i < decisions.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& d = decisions[i];
    EXPECT_EQ(at(d, "route").as_string(), wants[i].route);
    const std::string intent = at(d, "intent").is_null() ? "" : at(d, "intent").as_string();
    // For a "?" row a present intent becomes "?" and matches, while a missing one becomes "" and
    // fails. For other rows the intent itself is compared, so "" demands that there was none.
    EXPECT_EQ(wants[i].intent == "?" ? std::string(intent.empty() ? "" : "?") : intent, wants[i].intent);
    EXPECT_EQ(number(d.find("status")), wants[i].status);
    EXPECT_EQ(number(d.find("bytes")), wants[i].bytes);
    EXPECT_EQ(at(d, "model").as_string(), wants[i].model);
  }
  const auto bucket = at(at(at(doc, "buckets"), "requests"), "fast-local").as_array();
  ASSERT_EQ(bucket.size(), StatusBoard::kBuckets);
  // A ten-second edge may pass between the request and the last poll, which moves the count from
  // index 89 to 88. The sum is 1 either way.
  EXPECT_EQ(std::get<std::uint64_t>(bucket.back().storage()) + std::get<std::uint64_t>(bucket[88].storage()), 1u);

  // Fast-local answers count under the local model's name; the stream that
  // fell back under the name the remote upstream answered it for.
  const auto& models = at(doc, "models").as_array();
  // The model whose connection failed gets no entry here, although its decision is listed above.
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(at(models[0], "model").as_string(), "gpt-4o");
  EXPECT_EQ(at(models[0], "side").as_string(), "remote");
  // The plain and the bypassed answer; the fallback is the one stream. With three in all, gpt-4o
  // stands before the local model with two.
  EXPECT_EQ(number(models[0].find("requests")), 2u);
  EXPECT_EQ(number(models[0].find("stream_requests")), 1u);
  EXPECT_EQ(at(models[1], "model").as_string(), "local-model");
  EXPECT_EQ(at(models[1], "side").as_string(), "local");
  EXPECT_EQ(number(models[1].find("requests")), 1u);
  EXPECT_EQ(number(models[1].find("stream_requests")), 1u);

  // /stats keeps its body: every model is there.
  EXPECT_NE(proxy->stats().find("per_model")->find("gpt-4o"), nullptr);
}

TEST_P(StatusRoadsTest, PageAnswersWithItsPoliciesBehindTheOriginCheck) {
  start();
  auto page = send("GET", "/");
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->status, 200u);
  EXPECT_EQ(page->body, status_page_html());
  EXPECT_EQ(page->header("content-type"), "text/html; charset=utf-8");
  // Inline script and style must be allowed because the page carries both itself, while 'self'
  // still lets its script fetch /status.json.
  EXPECT_EQ(page->header("content-security-policy"),
            "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'unsafe-inline'");
  EXPECT_EQ(page->header("x-frame-options"), "DENY");

  // The page and its data must both refuse a foreign origin with 403 and accept a loopback one.
  // The request above, without an Origin header, is answered too.
  for (const std::string_view path : {"/", "/status.json"}) {
    SCOPED_TRACE(path);
    auto refused = send("GET", path, {{"origin", "http://attacker.example"}});
    ASSERT_TRUE(refused) << refused.error();
    EXPECT_EQ(refused->status, 403u);
    auto allowed = send("GET", path, {{"origin", "http://127.0.0.1:8080"}});
    ASSERT_TRUE(allowed) << allowed.error();
    EXPECT_EQ(allowed->status, 200u);
  }
  auto other = send("GET", "/status");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404u);
}

// The page shows the rule a router decided by, never words of the request.
TEST(StatusBoardTest, RulesAreShortAndQuoteNothingOfTheRequest) {
  const struct {
    std::string_view reason;
    std::string_view shown;
  } cases[] = {
      {"Matched shell-related keywords", "Matched shell-related keywords"},
      {"careful: coding work (\"refactor\")", "careful: coding work"},
      {"careful: what \"frobnicate\" does", "careful: what"},
      {"", ""},
  };
  for (const auto& c : cases) {
    // The text ends before the first quotation mark, and the space or bracket leading up to it
    // goes as well. So `careful: what "frobnicate" does` becomes "careful: what", without the
    // "does" that follows the quoted word.
    EXPECT_EQ(short_rule(c.reason), c.shown) << c.reason;
  }
  // 209 bytes with no quotation mark, so only the length limit can shorten it.
  const std::string long_rule = "careful: " + std::string(200, 'x');
  EXPECT_EQ(short_rule(long_rule).size(), kMaxRuleBytes);
}

// Only the proxy tests run once per protocol; the board and page tests above run once.
INSTANTIATE_TEST_SUITE_P(Protocols, StatusRoadsTest, ::testing::Values(Protocol::Http1, Protocol::Http2),
                         protocol_name);

}  // namespace
}  // namespace wardline::server::testing
