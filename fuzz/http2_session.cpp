// The HTTP/2 session's frame handling: the input follows the client preface
// and is handed to a session whose socket is not connected, so the session
// reads the frames, starts the requests they carry, and then ends. Requests
// get a streamed answer so that the body path runs too.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "http/connection.hpp"

namespace {

using namespace wardline::http;
namespace asio = boost::asio;

class TwoChunks : public BodyStream {
 public:
  asio::awaitable<StreamItem> next() override {
    switch (step_++) {
      case 0:
        co_return std::string("data: a\n\n");
      case 1:
        co_return std::string("data: b\n\n");
      default:
        co_return StreamEnd{};
    }
  }

 private:
  int step_ = 0;
};

asio::awaitable<Response> handle(Request request) {
  if (request.body_status != BodyStatus::Complete) {
    co_return Response::text(413, "text/plain", "too large");
  }
  Response response = Response::text(200, "text/plain", std::move(request.body));
  if (request.path() == "/stream") {
    response.stream = std::make_unique<TwoChunks>();
  }
  co_return response;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  asio::io_context io(1);
  ServerLimits limits;
  limits.max_head_bytes = 4096;
  limits.max_body_bytes = 8192;
  limits.h2_max_resets_per_window = 8;
  auto shared = std::make_shared<detail::Shared>(handle, limits);
  shared->workers.push_back(std::make_unique<detail::WorkerState>(io));
  std::string input(detail::kHttp2Preface);
  input.append(reinterpret_cast<const char*>(data), size);
  detail::start_http2(shared, *shared->workers[0], asio::ip::tcp::socket(io), input);
  io.run();
  return 0;
}
