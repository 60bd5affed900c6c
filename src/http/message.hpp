#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/memory_budget.hpp"

namespace wardline::http {

// Header fields in arrival order. Names are stored lower-case (HTTP/2 requires
// it, and HTTP/1.1 names are case-insensitive); values are kept as received.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // Appends a field; `name` is lower-cased.
  void add(std::string_view name, std::string_view value);
  // First value of the field, matched without regard to ASCII case.
  std::optional<std::string_view> get(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  // Replaces every field of that name by one field.
  void set(std::string_view name, std::string_view value);

  const std::vector<Field>& fields() const { return fields_; }
  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// Why a request body is incomplete; the application decides the answer.
enum class BodyStatus : std::uint8_t {
  Complete,
  TooLarge,    // longer than the server's body limit; `body` holds nothing useful
  ReadFailed,  // the peer failed while sending it
};

class BodyStream;

// One request, the same for HTTP/1.1 and HTTP/2.
struct Request {
  std::string method;  // "GET", "POST", ...
  std::string target;  // path and query as sent
  Headers headers;
  std::string body;
  BodyStatus body_status = BodyStatus::Complete;
  // Set for a request whose body the server passes on as it arrives instead
  // of holding it (see ServerLimits::stream_body); `body` is then empty. It
  // gives the body's bytes in order, then its end, or a failure when the
  // client stops sending or leaves. Usable only while the handler runs or
  // its response is being written.
  std::shared_ptr<BodyStream> body_stream;

  // The target without its query.
  std::string_view path() const;
};

// The failure that ends a streamed body abnormally. The session then ends the
// response without a proper end of body (HTTP/1.1: the connection is closed
// before the last chunk; HTTP/2: the stream is reset).
struct StreamFailure {
  std::string message;
};

// One step of a body stream: a chunk of bytes, the end, or a failure.
struct StreamEnd {};
using StreamItem = std::variant<std::string, StreamEnd, StreamFailure>;

// A response body pulled chunk by chunk. The session asks for the next item
// only after the previous chunk has been written to the client, so a slow
// client slows the producer. `next()` runs on the connection's executor and
// must honour terminal cancellation (the client went away): it then
// completes soon, with any item, and the stream is destroyed.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  virtual boost::asio::awaitable<StreamItem> next() = 0;
};

struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;                    // used when `stream` is null
  std::unique_ptr<BodyStream> stream;  // when set, the body is streamed
  // The memory `body` holds, charged to the server's budget until the
  // answer has been handed to the connection.
  MemoryCharge held;

  static Response text(unsigned status, std::string content_type, std::string body);
};

// Standard reason phrase of a status ("OK", "Not Found"), empty if unknown.
std::string_view reason_phrase(unsigned status) noexcept;
// "200 OK"; statuses without a standard phrase print "<unknown status code>".
std::string status_text(unsigned status);

}  // namespace wardline::http
