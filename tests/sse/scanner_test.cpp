#include <numeric>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "sse/scanner.hpp"

namespace wardline::sse {
namespace {

struct Totals {
  std::uint64_t reports = 0, prompt = 0, completion = 0;
  bool operator==(const Totals&) const = default;
};

Totals scan(const std::vector<std::string_view>& chunks) {
  UsageScanner scanner;
  Totals totals;
  for (auto chunk : chunks) {
    scanner.feed(chunk, [&](const UsageScanner::Usage& u) {
      ++totals.reports;
      totals.prompt += u.prompt_tokens;
      totals.completion += u.completion_tokens;
    });
  }
  return totals;
}

// Every way of cutting the stream in two gives the same totals as the whole.
Totals scan_every_split(std::string_view whole) {
  const Totals want = scan({whole});
  for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
    const Totals got = scan({whole.substr(0, cut), whole.substr(cut)});
    EXPECT_EQ(got, want) << "cut at " << cut;
  }
  return want;
}

TEST(SseUsageScannerTest, ReadsUsageLines) {
  struct Case {
    std::string_view name, stream;
    Totals want;
  };
  const Case cases[] = {
      {"usage event", "data: {\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":3}}\n\n", {1, 7, 3}},
      {"no blank after colon", "data:{\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":3}}\n", {1, 7, 3}},
      {"two blanks after colon", "data:  {\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":3}}\n", {1, 7, 3}},
      {"crlf", "data: {\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":3}}\r\n\r\n", {1, 7, 3}},
      {"done and events", "event: x\nid: 1\n: note\ndata: [DONE]\ndata:[DONE]\n", {}},
      {"capital DATA is no data line", "DATA: {\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":3}}\n", {}},
      {"both zero", "data: {\"usage\":{\"prompt_tokens\":0,\"completion_tokens\":0}}\n", {}},
      {"one missing", "data: {\"usage\":{\"prompt_tokens\":4}}\n", {}},
      {"fraction", "data: {\"usage\":{\"prompt_tokens\":12.0,\"completion_tokens\":3}}\n", {}},
      {"negative", "data: {\"usage\":{\"prompt_tokens\":-1,\"completion_tokens\":3}}\n", {}},
      {"one zero counts", "data: {\"usage\":{\"prompt_tokens\":0,\"completion_tokens\":3}}\n", {1, 0, 3}},
      {"not json", "data: {\"usage\":\n", {}},
      {"unfinished last line", "data: {\"usage\":{\"prompt_tokens\":7,\"completion_tokens\":3}}", {}},
      {"every report counts",
       "data: {\"usage\":{\"prompt_tokens\":1,\"completion_tokens\":1}}\ndata: "
       "{\"usage\":{\"prompt_tokens\":2,\"completion_tokens\":2}}\n",
       {2, 3, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scan_every_split(c.stream), c.want);
  }
}

TEST(SseUsageScannerTest, ByteAtATimeEqualsWhole) {
  const std::string stream =
      "data: {\"choices\":[]}\r\n\r\ndata: {\"usage\":{\"prompt_tokens\":11,\"completion_tokens\":22}}\r\n\r\n"
      "data: [DONE]\r\n\r\n";
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < stream.size(); ++i) {
    bytes.push_back(std::string_view(stream).substr(i, 1));
  }
  EXPECT_EQ(scan(bytes), (Totals{1, 11, 22}));
}

TEST(SseUsageScannerTest, OverlongUnfinishedLineIsDropped) {
  const std::string usage = "data: {\"usage\":{\"prompt_tokens\":5,\"completion_tokens\":6}}\n";
  // A line over the cap arriving without its end is dropped; its tail is read
  // as a line of its own (and skipped, since it does not begin with "data:").
  const std::string huge = "data: " + std::string(UsageScanner::kMaxPendingLine, 'x');
  EXPECT_EQ(scan({huge, "tail\n", usage}), (Totals{1, 5, 6}));
  // The same line inside one chunk with its end is read whole.
  EXPECT_EQ(scan({huge + "\n" + usage}), (Totals{1, 5, 6}));
  // A pending line that grows over the cap is dropped, and the part after
  // the drop is read on its own: here it is a complete data line.
  UsageScanner scanner;
  scanner.feed("data: " + std::string(UsageScanner::kMaxPendingLine - 10, 'y'), [](auto) {});
  EXPECT_GT(scanner.pending(), 0u);
  scanner.feed(std::string(20, 'y'), [](auto) {});
  EXPECT_EQ(scanner.pending(), 0u);
  int reports = 0;
  scanner.feed(usage, [&](auto) { ++reports; });
  EXPECT_EQ(reports, 1);
}

}  // namespace
}  // namespace wardline::sse
