// How long `wardline report` takes on a large ledger: fills a ledger file
// with ROWS outcomes spread over the last DAYS days (through the writer, as
// the server fills it), then times the report's read and grouping for each
// grouping over 30 days and over all of it, and prints a markdown table.
//
//   ledger_report FILE [ROWS] [DAYS]      (default 1,000,000 rows, 45 days)
//
// An existing FILE with at least ROWS rows is reused.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "ledger/database.hpp"
#include "ledger/ledger.hpp"
#include "ledger/outcome.hpp"
#include "ledger/report.hpp"

namespace {

using namespace wardline::ledger;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kDayMs = 24LL * 3600 * 1000;
// The repeats set the mix: with i % 8 as the index, remote and fast-local each get a quarter of
// the rows and the other four an eighth. The length must stay in step with the 8 in fill.
constexpr const char* kRoutes[] = {"remote", "remote", "fast-local",      "fast-local",
                                   "local",  "bypass", "fallback-remote", "forward"};
constexpr const char* kModels[] = {
    "gpt-4o", "gpt-4o-mini", "mistral-large", "o3-mini", "text-embedding-3-small", "qwen2-vl-7b-instruct-q4_k_m"};

// Appends rows outcomes, oldest first and evenly spaced over the last days days. rows must not be
// zero, because the step is divided by it; main calls this only when at least one row is lacking.
void fill(const std::filesystem::path& path, std::int64_t rows, std::int64_t days) {
  LedgerOptions options;
  options.path = path;
  options.retain_days = 0;
  // The loop below pauses once more than 150,000 outcomes await a commit, which leaves room for
  // 50,000 more under this capacity.
  options.queue_capacity = 200'000;
  options.commit_interval = std::chrono::milliseconds(50);
  Ledger ledger(options);
  const std::int64_t now = now_ms();
  // With the defaults this is 45 * 86,400,000 / 1,000,000 = 3888 ms, so the last row lies 3888 ms
  // before now.
  const std::int64_t step = days * kDayMs / rows;
  for (std::int64_t i = 0; i < rows; ++i) {
    Outcome o;
    o.time_ms = now - days * kDayMs + i * step;
    o.route = kRoutes[i % 8];
    o.family = o.route == "forward" ? "embeddings" : "chat";
    // The model changes after each full pass over the eight routes, so every model meets every
    // route and the pattern repeats after 48 rows.
    o.model = kModels[(i / 8) % 6];
    o.intent = "SHELL";
    o.confidence = 0.9F;
    o.reason = "shell command";
    o.status = 200;
    o.input_tokens = 200 + static_cast<std::uint64_t>(i % 300);
    o.output_tokens = 50 + static_cast<std::uint64_t>(i % 100);
    o.head_ms = 12.5;
    o.total_ms = 80;
    o.bytes = 900;
    // Keeps the queue below its bound: the writer takes a batch a commit.
    while (i - static_cast<std::int64_t>(ledger.committed()) > 150'000) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ledger.record(std::move(o));
  }
  ledger.stop();
  if (ledger.dropped() != 0) {
    std::fprintf(stderr, "%llu outcomes dropped while filling\n", static_cast<unsigned long long>(ledger.dropped()));
  }
}

// Matches by prefix, so gpt-4o and gpt-4o-mini have a price and the other four models have none.
// The grouping is thus timed with priced and unpriced models together.
std::optional<Price> price(std::string_view model) {
  if (model.starts_with("gpt-4o")) {
    return Price{2.5, 10, std::nullopt, std::nullopt};
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: ledger_report FILE [ROWS] [DAYS]\n");
    return 2;
  }
  const std::filesystem::path path = argv[1];
  const std::int64_t rows = argc > 2 ? std::atoll(argv[2]) : 1'000'000;
  const std::int64_t days = argc > 3 ? std::atoll(argv[3]) : 45;
  std::int64_t stored = 0;
  // A file that cannot be opened counts as holding no rows. The handle ends with this block,
  // before fill opens the ledger for writing.
  if (auto db = open_for_reading(path)) {
    stored = db->scalar("SELECT COUNT(*) FROM outcomes").value_or(0);
  }
  // Only the lacking rows are added: with 400,000 stored and 1,000,000 asked for, fill writes
  // 600,000, spread over the whole span of days again.
  if (stored < rows) {
    const auto t0 = Clock::now();
    fill(path, rows - stored, days);
    const auto s = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("filled %lld rows in %.1f s (%.0f rows/s through the writer)\n", static_cast<long long>(rows - stored),
                s, static_cast<double>(rows - stored) / s);
  }
  auto db = open_for_reading(path);
  if (!db) {
    std::fprintf(stderr, "cannot read %s: %s\n", path.c_str(), db.error().message.c_str());
    return 1;
  }
  // Counted again from the file, since outcomes dropped while filling would make the sum of old
  // and requested rows too high.
  stored = db->scalar("SELECT COUNT(*) FROM outcomes").value_or(0);
  std::printf("\n%lld rows over %lld days in %s (%.0f MB)\n\n", static_cast<long long>(stored),
              static_cast<long long>(days), path.c_str(), static_cast<double>(std::filesystem::file_size(path)) / 1e6);
  std::printf("| range | by | rows read | groups | time (best of 5) |\n|---|---|---:|---:|---:|\n");
  // Today is one of the 30 days, so the first day lies 29 days back.
  for (const auto& [range, first_day] :
       {std::pair<const char*, std::string>{"30 days", local_day(now_ms() - 29 * kDayMs)}, {"all", ""}}) {
    for (const auto by : {GroupBy::Day, GroupBy::Model, GroupBy::Route}) {
      // The fastest of the five runs is kept, being the one least disturbed by other work on the
      // machine. Each run reads the ledger anew, so the time covers read, grouping and rendering.
      double best = 1e9;
      std::uint64_t read = 0;
      std::size_t groups = 0;
      for (int run = 0; run < 5; ++run) {
        const auto t0 = Clock::now();
        auto cells = read_cells(*db, first_day);
        if (!cells) {
          std::fprintf(stderr, "report failed: %s\n", cells.error().message.c_str());
          return 1;
        }
        const auto grouped = group(*cells, by, price);
        const auto text = render(grouped, by, Format::Table, true);
        best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        read = total(*cells, nullptr).requests;
        // Uses the rendered text outside the timed part; an empty rendering would show up as one
        // group too many.
        groups = grouped.size() + (text.empty() ? 1 : 0);
      }
      std::printf("| %s | %s | %llu | %zu | %.0f ms |\n", range, std::string(group_name(by)).c_str(),
                  static_cast<unsigned long long>(read), groups, best);
    }
  }
  return 0;
}
