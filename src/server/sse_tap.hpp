#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "client/client.hpp"
#include "http/message.hpp"
#include "server/sse_scanner.hpp"
#include "server/stats.hpp"

namespace wardline::server {

// The body of a streaming chat answer: hands every upstream chunk on
// unchanged while counting bytes and adding reported usage to the counters.
class SseTapStream final : public http::BodyStream {
 public:
  SseTapStream(std::unique_ptr<client::ResponseBody> inner, std::shared_ptr<LockedStats> stats, std::string model,
               bool local);

  boost::asio::awaitable<http::StreamItem> next() override;

 private:
  void add_usage(const SseUsageScanner::Usage& usage);

  std::unique_ptr<client::ResponseBody> inner_;
  std::shared_ptr<LockedStats> stats_;
  std::string model_;
  bool local_;
  std::chrono::steady_clock::time_point start_;
  std::uint64_t bytes_ = 0;
  SseUsageScanner scanner_;
};

}  // namespace wardline::server
