// The usage-only event kept from clients that did not ask for it: whole
// events go, whatever fields they carry, wherever the upstream's chunks split
// them; every other byte passes as it came.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "roads/sse_tap.hpp"

namespace wardline::server::testing {
namespace {

// The event the filter must drop: an empty "choices" list beside "usage". Neither constant ends
// its line, so each case adds LF or CRLF itself.
const std::string kUsage = R"(data: {"id":"x","choices":[],"usage":{"prompt_tokens":3,"completion_tokens":4}})";
const std::string kContent = R"(data: {"choices":[{"delta":{"content":"Hi"}}]})";

// `expected` is all the output for `input`, including what finish() lets go at the end.
struct FilterCase {
  const char* name;
  std::string input;
  std::string expected;
};

std::vector<FilterCase> filter_cases() {
  return {
      {"usage event between content and done", kContent + "\n\n" + kUsage + "\n\ndata: [DONE]\n\n",
       kContent + "\n\ndata: [DONE]\n\n"},
      {"event and id lines go with the usage line", "event: usage\nid: 7\n" + kUsage + "\n\ndata: [DONE]\n\n",
       "data: [DONE]\n\n"},
      {"other data lines of the event stay", "event: m\n" + kUsage + "\ndata: {\"a\":1}\n\n",
       "event: m\ndata: {\"a\":1}\n\n"},
      {"CRLF line ends", kUsage + "\r\n\r\ndata: [DONE]\r\n\r\n", "data: [DONE]\r\n\r\n"},
      {"lookalike text in a content event", "data: {\"note\":\"\\\"choices\\\":[]\",\"choices\":[{}]}\n\n",
       "data: {\"note\":\"\\\"choices\\\":[]\",\"choices\":[{}]}\n\n"},
      {"comments, retry and blank lines", ": ping\n\nretry: 10\n\n\n" + kContent + "\n\n",
       ": ping\n\nretry: 10\n\n\n" + kContent + "\n\n"},
      {"usage event without its blank line at the end", kContent + "\n\nevent: u\n" + kUsage, kContent + "\n\n"},
      {"unfinished content line at the end", kContent + "\n\ndata: {\"choices\":[{",
       kContent + "\n\ndata: {\"choices\":[{"},
      {"usage without choices is content", "data: {\"usage\":{\"prompt_tokens\":1}}\n\n",
       "data: {\"usage\":{\"prompt_tokens\":1}}\n\n"},
  };
}

// Held bytes that finish() releases land in the same string as the rest, so a comparison also
// catches an event lost or sent twice at the end.
std::string run(const std::vector<std::string_view>& chunks) {
  UsageEventFilter filter;
  std::string out;
  for (const auto chunk : chunks) {
    filter.feed(chunk, out);
  }
  filter.finish(out);
  return out;
}

TEST(UsageEventFilterTest, WholeEventsGoWhereverTheChunksSplitThem) {
  for (const auto& c : filter_cases()) {
    SCOPED_TRACE(c.name);
    const std::string_view input = c.input;
    EXPECT_EQ(run({input}), c.expected);
    // Both parts are non-empty: an input of n bytes gives n - 1 splits. A split may fall inside
    // "data:", between CR and LF, or between the two line ends of a blank line.
    for (std::size_t cut = 1; cut < input.size(); ++cut) {
      ASSERT_EQ(run({input.substr(0, cut), input.substr(cut)}), c.expected) << "split at " << cut;
    }
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < input.size(); ++i) {
      bytes.push_back(input.substr(i, 1));
    }
    EXPECT_EQ(run(bytes), c.expected);
  }
}

// A complete event goes on with its blank line, before the next one arrives.
TEST(UsageEventFilterTest, CompleteEventsAreNotHeld) {
  UsageEventFilter filter;
  std::string out;
  // One line end closes the data line but not the event, which could still gain a usage line, so
  // nothing may go out yet.
  filter.feed(kContent + "\n", out);
  EXPECT_EQ(out, "");
  EXPECT_TRUE(filter.holding());
  // The first byte completes the blank line and frees the event; the start of the next one stays
  // held until finish().
  filter.feed("\ndata: {\"cho", out);
  EXPECT_EQ(out, kContent + "\n\n");
  std::string rest;
  filter.finish(rest);
  EXPECT_EQ(rest, "data: {\"cho");
}

// An event too long to hold passes as it comes, and the next one is read again.
TEST(UsageEventFilterTest, OverlongEventsPassUnheld) {
  // 39 bytes of opening, 70,000 of text and 5 of closing make 70,044 bytes without a line end.
  const std::string big = "data: {\"choices\":[{\"delta\":{\"content\":\"" + std::string(70'000, 'a') + "\"}}]}";
  UsageEventFilter filter;
  std::string out;
  filter.feed(big.substr(0, 40'000), out);
  filter.feed(big.substr(40'000, 30'000), out);
  // All 70,000 bytes fed so far are out, though the event is still open.
  EXPECT_EQ(out, big.substr(0, 70'000));
  // The first 44 bytes end the long event. The usage event after it is dropped again, which shows
  // that passing unheld stops at the blank line.
  filter.feed(big.substr(70'000) + "\n\n" + kUsage + "\n\ndata: [DONE]\n\n", out);
  filter.finish(out);
  EXPECT_EQ(out, big + "\n\ndata: [DONE]\n\n");
}

}  // namespace
}  // namespace wardline::server::testing
