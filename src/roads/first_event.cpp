/*
 * Reads the start of a streamed body until one event with data is complete, then decides whether
 * that event reports an error. read_first_event appends each chunk to its buffer and hands the
 * whole buffer to FirstEventReader, which remembers how far it has parsed. The bytes read stay in
 * the result even when the read fails or times out.
 */
#include "roads/first_event.hpp"

#include <expected>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "json/reader.hpp"

namespace wardline::server {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Reads the events of a stream's first bytes, line by line.
class FirstEventReader {
 public:
  // Feeds the bytes read so far; true once the first event with data is whole.
  bool whole(std::string_view bytes) {
    while (at_ < bytes.size()) {
      const auto newline = bytes.find('\n', at_);
      if (newline == std::string_view::npos) {
        // at_ stays at the start of the unfinished line, so the next call rereads it with more
        // bytes; the caller must pass the same buffer, only extended.
        return false;
      }
      std::string_view line = bytes.substr(at_, newline - at_);
      at_ = newline + 1;
      if (line.ends_with('\r')) {
        line.remove_suffix(1);
      }
      if (line.empty()) {
        if (has_data_) {
          return true;
        }
        // A block without data, such as a lone "event: ping", is dropped with its name, so that
        // the name does not stick to the next event.
        event_.clear();
        continue;
      }
      const auto colon = line.find(':');
      // A line starting with a colon yields an empty field and is ignored; one without a colon is
      // all field name.
      const std::string_view field = line.substr(0, colon);
      std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
      if (value.starts_with(' ')) {
        value.remove_prefix(1);
      }
      if (field == "data") {
        if (has_data_) {
          data_ += '\n';
        }
        data_.append(value);
        has_data_ = true;
      } else if (field == "event") {
        event_ = value;
      }
    }
    return false;
  }

  const std::string& event() const { return event_; }
  const std::string& data() const { return data_; }

 private:
  std::size_t at_ = 0;
  std::string event_;
  std::string data_;
  bool has_data_ = false;
};

using Item = std::expected<std::optional<std::string>, client::ClientError>;

client::ClientError out_of_time() {
  client::ClientError failure;
  failure.timeout = true;
  failure.description = "no first event within the local head time limit";
  return failure;
}

}  // namespace

bool is_error_event(std::string_view event_name, std::string_view data) {
  if (event_name == "error") {
    return true;
  }
  // Cheap text checks come first, so content without "error" is never parsed as JSON.
  if (!data.starts_with('{') || data.find("\"error\"") == std::string_view::npos) {
    return false;
  }
  const auto value = json::parse(data);
  return value && value->is_object() && value->find("error") != nullptr && value->find("choices") == nullptr;
}

asio::awaitable<FirstEvent> read_first_event(client::ResponseBody& body, std::chrono::milliseconds time_limit) {
  FirstEvent first;
  FirstEventReader reader;
  // One deadline covers all reads: with a limit of 500 ms, a chunk arriving after 300 ms leaves
  // 200 ms for the rest.
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Checked before each read, so the last chunk may carry the buffer past the limit.
  while (first.bytes.size() < kFirstEventLimit) {
    Item item{std::nullopt};
    if (time_limit.count() > 0) {
      timer.expires_at(deadline);
      auto raced = co_await (body.next() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (raced.index() == 1) {
        first.failure = out_of_time();
        co_return first;
      }
      item = std::move(std::get<0>(raced));
    } else {
      item = co_await body.next();
    }
    if (!item) {
      first.failure = std::move(item.error());
      co_return first;
    }
    if (!*item) {
      // An event cut short by the end of the body is not examined, so error stays empty.
      first.ended = true;
      co_return first;
    }
    first.bytes += **item;
    if (reader.whole(first.bytes)) {
      if (is_error_event(reader.event(), reader.data())) {
        first.error = local::classify_error_event(reader.data());
      }
      co_return first;
    }
  }
  co_return first;
}

}  // namespace wardline::server
