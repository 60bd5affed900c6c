// HTTP/1.1 session: reads requests with Beast's parser, runs the handler and
// writes its response. Also the first stop of every connection: a connection
// that opens with the HTTP/2 client preface is handed to an HTTP/2 session.

#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/ascii.hpp"
#include "http/connection.hpp"
#include "http/http1_parser.hpp"
#include "log/log.hpp"

namespace wardline::http::detail {

namespace {

namespace bhttp = boost::beast::http;
using boost::system::error_code;

// How long a connection closed by the server after an unread request body keeps
// draining it, so the client gets to read the answer instead of a reset.
constexpr auto kLingerTime = std::chrono::seconds(2);

constexpr std::string_view kChunkEnd = "\r\n";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (base::ascii_lower(a[i]) != base::ascii_lower(b[i])) {
      return false;
    }
  }
  return true;
}

class Http1Session final : public ConnectionBase {
 public:
  Http1Session(std::shared_ptr<Shared> shared, WorkerState& worker, tcp::socket socket)
      : ConnectionBase(std::move(shared), worker, std::move(socket)),
        in_(limits().max_head_bytes + 8 * 1024),
        readable_(socket_.get_executor()),
        continue_written_(socket_.get_executor()) {}

  static asio::awaitable<void> run(std::shared_ptr<Http1Session> self);
  asio::cancellation_slot cancel_slot() { return cancel_.slot(); }
  void begin() {
    attach();
    set_timeout(limits().head_timeout);
  }

  void close_now() override {
    abandon();
    close_socket();
  }
  void stop_gracefully() override {
    if (idle_ && !in_request_) {
      close_socket();
    }
  }

 private:
  // How reading a request ended.
  enum class Intake { Request, Closed, HeadTooLarge, BadRequest, ServerBusy, Http2 };

  void on_deadline() override {
    if (in_request_) {
      // A write that makes no progress: the client is gone for our purposes.
      abandon();
      close_socket();
    } else {
      timed_out_ = true;
      error_code ignored;
      socket_.cancel(ignored);
    }
  }

  // The client is gone: cancel whatever the handler or body stream awaits.
  void abandon() {
    if (!peer_gone_) {
      peer_gone_ = true;
      cancel_.emit(asio::cancellation_type::terminal);
    }
  }

  void start_read() {
    if (read_pending_ || read_error_ || closed_) {
      return;
    }
    asio::mutable_buffer space = in_.prepare();
    if (space.size() == 0) {
      return;
    }
    read_pending_ = true;
    socket_.async_read_some(space, [self = std::static_pointer_cast<Http1Session>(shared_from_this())](
                                       error_code ec, std::size_t n) { self->on_read(ec, n); });
  }

  void on_read(error_code ec, std::size_t n) {
    read_pending_ = false;
    in_.commit(n);
    if (std::exchange(rewatch_, false) && ec == asio::error::operation_aborted && !closed_) {
      // Cancelled by watch_lightly(): watch again with the small buffer.
      watch_lightly();
      return;
    }
    if (ec) {
      read_error_ = ec;
      if (in_request_) {
        abandon();
      }
    } else if (in_request_) {
      // Keep watching for the client going away while the request is served;
      // pipelined bytes are kept, up to the buffer's limit.
      start_read();
    }
    readable_signalled_ = true;
    readable_.cancel();
  }

  // A streamed answer may last minutes, during which the socket is only
  // watched for the client going away (or a pipelined request): the watch
  // moves from the usual input buffer to a 64-byte one, which matters with
  // thousands of streams open. A pending read holds the big buffer, so it
  // is cancelled and started again.
  void watch_lightly() {
    if (!in_.empty() || closed_ || read_error_) {
      return;
    }
    if (read_pending_) {
      rewatch_ = true;
      error_code ignored;
      socket_.cancel(ignored);
      return;
    }
    in_.shrink_for_watch();
    start_read();
  }

  asio::awaitable<void> wait_readable() {
    if (!readable_signalled_) {
      readable_.expires_at(Clock::time_point::max());
      co_await readable_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    readable_signalled_ = false;
  }

  // Waits until more bytes are buffered; false when the connection can give no more.
  asio::awaitable<bool> read_more() {
    const std::size_t before = in_.size();
    for (;;) {
      if (in_.size() > before) {
        co_return true;
      }
      if (read_error_ || closed_) {
        co_return false;
      }
      start_read();
      if (!read_pending_) {
        co_return false;
      }
      co_await wait_readable();
    }
  }

  asio::awaitable<Intake> read_request(Request& request, RequestParser& parser, BodyCharge& charge, bool first);
  // The next piece of the body of a request passed on as it arrives, read
  // from the client only now. `exchange` names the request the caller
  // belongs to: a caller left over from an earlier one gets a failure.
  asio::awaitable<StreamItem> next_body_piece(std::uint64_t exchange);
  // Before an answer's head: a "100 Continue" no longer due is not sent, and
  // one being written is waited for.
  asio::awaitable<void> settle_continue();
  class BodySource;
  asio::awaitable<void> write_refusal(unsigned status);
  // Writes a whole answer, or the head of a streamed one; kStreamBody: the
  // caller writes the body with write_stream (not from inside this
  // coroutine, whose frame would otherwise be held for the whole stream).
  enum class Written { Failed, Done, StreamBody };
  asio::awaitable<Written> write_response(Response& response, bool head_request, int version, bool& keep_alive);
  asio::awaitable<bool> write_stream(BodyStream& stream, bool chunked);
  asio::awaitable<void> linger();

  template <class Buffers>
  asio::awaitable<void> write(const Buffers& buffers) {
    set_timeout(limits().idle_timeout);
    co_await asio::async_write(socket_, buffers, asio::use_awaitable);
    clear_deadline();
  }

  // False when a field of the response cannot be written.
  bool build_head(const Response& response, unsigned status, std::string_view framing, bool keep_alive, int version);

  InputBuffer in_;
  asio::steady_timer readable_;
  asio::steady_timer continue_written_;
  asio::cancellation_signal cancel_;
  error_code read_error_;
  std::string out_;
  bool readable_signalled_ = false;
  bool read_pending_ = false;
  bool in_request_ = false;
  bool peer_gone_ = false;
  bool idle_ = true;
  bool timed_out_ = false;
  bool rewatch_ = false;  // the pending read was cancelled to watch with less memory
  // A request passed on as it arrives asked for "100 Continue": it goes out
  // when the handler first asks for the body, so a request the handler
  // refuses from its head alone gets its answer without one.
  bool continue_due_ = false;
  bool continue_writing_ = false;
  // The request whose body is passed on as it arrives, while its exchange
  // lasts: the request and parser live in run()'s frame.
  Request* streamed_request_ = nullptr;
  RequestParser* streamed_parser_ = nullptr;
  std::uint64_t exchange_ = 0;
};

class Http1Session::BodySource final : public BodyStream {
 public:
  BodySource(std::shared_ptr<Http1Session> session, std::uint64_t exchange)
      : session_(std::move(session)), exchange_(exchange) {}
  asio::awaitable<StreamItem> next() override { return session_->next_body_piece(exchange_); }

 private:
  std::shared_ptr<Http1Session> session_;
  std::uint64_t exchange_;
};

asio::awaitable<StreamItem> Http1Session::next_body_piece(std::uint64_t exchange) {
  for (;;) {
    if (exchange != exchange_ || streamed_request_ == nullptr) {
      co_return StreamFailure{"the request is over"};
    }
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      co_return StreamFailure{"cancelled"};
    }
    if (continue_due_) {
      continue_due_ = false;
      continue_writing_ = true;
      set_timeout(limits().idle_timeout);
      const auto [ec, n] =
          co_await asio::async_write(socket_, asio::buffer(kContinue), asio::as_tuple(asio::use_awaitable));
      clear_deadline();
      continue_writing_ = false;
      continue_written_.cancel();
      if (ec) {
        co_return StreamFailure{"the client stopped sending the request body"};
      }
      continue;
    }
    Request& request = *streamed_request_;
    RequestParser& parser = *streamed_parser_;
    if (!request.body.empty()) {
      std::string piece = std::move(request.body);
      request.body = std::string();
      co_return piece;
    }
    if (parser.is_done()) {
      co_return StreamEnd{};
    }
    if (!in_.empty()) {
      error_code ec;
      const std::size_t used = parser.feed(in_.data(), ec);
      in_.consume(used);
      if (ec && ec != bhttp::error::need_more) {
        log::debug(log::kServer, "Malformed HTTP/1.1 request body: {}", ec.message());
        co_return StreamFailure{"malformed request body"};
      }
      if (used > 0) {
        continue;
      }
    }
    if (read_error_ || closed_ || peer_gone_) {
      co_return StreamFailure{"the client stopped sending the request body"};
    }
    start_read();
    if (!read_pending_) {
      co_return StreamFailure{"malformed request body"};  // a chunk line longer than the buffer
    }
    // The body must keep coming; the deadline ends the connection when it stalls.
    set_timeout(limits().idle_timeout);
    co_await wait_readable();
    if (exchange == exchange_) {
      clear_deadline();
    }
  }
}

// A streamed body is framed in chunks for HTTP/1.1 clients; an HTTP/1.0
// client reads it to the end of the connection.
bool chunked_framing(int version) { return version >= 11; }

// A body at least this long is read in reads as large as the input buffer's
// limit instead of its usual size.
constexpr std::uint64_t kBulkBody = 16 * 1024;

asio::awaitable<Http1Session::Intake> Http1Session::read_request(Request& request, RequestParser& parser,
                                                                 BodyCharge& charge, bool first) {
  continue_due_ = false;
  in_.end_bulk();
  if (!read_pending_) {
    in_.end_watch();
  }
  idle_ = in_.empty();
  if (!first) {
    set_timeout(idle_ ? limits().idle_timeout : limits().head_timeout);
  }
  bool head_done = false;
  bool body_started = false;
  for (;;) {
    if (!in_.empty()) {
      if (idle_) {
        idle_ = false;
        set_timeout(limits().head_timeout);
      }
      std::string_view data = in_.data();
      const bool awaiting_preface = first && !parser.got_some();
      const std::size_t n = std::min(data.size(), kHttp2Preface.size());
      if (awaiting_preface && data.substr(0, n) == kHttp2Preface.substr(0, n)) {
        if (n == kHttp2Preface.size()) {
          co_return Intake::Http2;
        }
      } else {
        error_code ec;
        const std::size_t used = parser.feed(data, ec);
        in_.consume(used);
        if (ec == bhttp::error::need_more) {
          ec = {};
        }
        if (ec == bhttp::error::header_limit) {
          co_return Intake::HeadTooLarge;
        }
        if (ec && !parser.is_header_done()) {
          log::debug(log::kServer, "Malformed HTTP/1.1 request head: {}", ec.message());
          co_return Intake::BadRequest;
        }
        if (ec == bhttp::error::body_limit) {
          request.body.clear();
          request.body.shrink_to_fit();
          request.body_status = BodyStatus::TooLarge;
          co_return Intake::Request;
        }
        if (ec) {
          log::debug(log::kServer, "Malformed HTTP/1.1 request body: {}", ec.message());
          request.body_status = BodyStatus::ReadFailed;
          co_return Intake::Request;
        }
        if (parser.is_header_done() && !head_done) {
          head_done = true;
          if (parser.streamed()) {
            // The handler takes the body as it comes: nothing more is read now.
            const auto expect = request.headers.get("expect");
            continue_due_ = expect && parser.version() >= 11 && equal_ignoring_case(*expect, "100-continue");
            clear_deadline();
            co_return Intake::Request;
          }
          const auto length = parser.content_length();
          if ((length && *length > 0) || parser.chunked()) {
            // A body is held whole until the exchange ends: it needs room in
            // the server's budget, its declared length up front.
            if (BodyCharge::server_full(*shared_) || charge.add(length.value_or(0)) != BodyCharge::Outcome::Charged) {
              co_return Intake::ServerBusy;
            }
          }
        }
        if (head_done && request.body.size() > charge.bytes() &&
            charge.add(request.body.size() - charge.bytes()) != BodyCharge::Outcome::Charged) {
          co_return Intake::ServerBusy;
        }
        if (parser.is_done()) {
          clear_deadline();
          co_return Intake::Request;
        }
        if (head_done && used > 0 && !in_.empty()) {
          continue;  // the head just ended: its body may be buffered already
        }
        if (head_done && !body_started) {
          body_started = true;
          if (const auto remaining = parser.content_length_remaining(); remaining && *remaining > kBulkBody) {
            in_.expect_bulk();
          }
          const auto expect = request.headers.get("expect");
          if (expect && parser.version() >= 11 && equal_ignoring_case(*expect, "100-continue")) {
            co_await write(asio::buffer(kContinue));
          }
        }
        if (head_done) {
          // The body must keep coming; each read extends the time.
          set_timeout(limits().idle_timeout);
        }
      }
    }
    const bool more = co_await read_more();  // not inside the condition: g++ 12 mis-handles that
    if (!more) {
      if (timed_out_ && head_done) {
        log::debug(log::kServer, "Timed out reading an HTTP/1.1 request body");
        request.body_status = BodyStatus::ReadFailed;
        co_return Intake::Request;
      }
      if (!read_error_ && !closed_ && !timed_out_) {
        // The buffer is full and the parser still wants more: an overlong line.
        co_return head_done ? Intake::BadRequest : Intake::HeadTooLarge;
      }
      co_return Intake::Closed;
    }
  }
}

bool Http1Session::build_head(const Response& response, unsigned status, std::string_view framing, bool keep_alive,
                              int version) {
  out_.clear();
  out_ += "HTTP/1.1 ";
  char number[24];
  auto end = std::to_chars(number, number + sizeof number, status).ptr;
  out_.append(number, end);
  out_ += ' ';
  out_ += reason_phrase(status);
  out_ += "\r\n";
  bool has_date = false;
  for (const Headers::Field& field : response.headers.fields()) {
    if (!valid_field(field.name, field.value)) {
      log::debug(log::kServer, "Response header field cannot be sent: {}", field.name);
      return false;
    }
    if (session_field(field.name)) {
      continue;
    }
    has_date = has_date || field.name == "date";
    out_ += field.name;
    out_ += ": ";
    out_ += field.value;
    out_ += "\r\n";
  }
  if (!has_date) {
    out_ += "date: ";
    out_ += http_date();
    out_ += "\r\n";
  }
  out_ += framing;
  if (!keep_alive) {
    out_ += "connection: close\r\n";
  } else if (version < 11) {
    out_ += "connection: keep-alive\r\n";
  }
  out_ += "\r\n";
  return true;
}

asio::awaitable<void> Http1Session::write_refusal(unsigned status) {
  Response response;
  const std::string_view body = status == 503 ? kServerBusyBody : status == 431 ? kHeadTooLargeBody : kBadRequestBody;
  response.headers.add("content-type", "application/json");
  if (status == 503) {
    response.headers.add("retry-after", "1");
  }
  char framing[48];
  const int n = std::snprintf(framing, sizeof framing, "content-length: %zu\r\n", body.size());
  build_head(response, status, std::string_view(framing, static_cast<std::size_t>(n)), false, 11);
  co_await write(std::array<asio::const_buffer, 2>{asio::buffer(out_), asio::buffer(body)});
}

asio::awaitable<void> Http1Session::settle_continue() {
  continue_due_ = false;
  while (continue_writing_) {
    continue_written_.expires_at(Clock::time_point::max());
    co_await continue_written_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<Http1Session::Written> Http1Session::write_response(Response& response, bool head_request, int version,
                                                                    bool& keep_alive) {
  co_await settle_continue();
  const unsigned status = sendable_status(response.status);
  const bool no_body = head_request || status == 204 || status == 304;
  if (response.stream) {
    const bool chunked = chunked_framing(version);
    if (!chunked) {
      // Without chunked framing the end of the connection marks the end of the body.
      keep_alive = false;
    }
    if (!build_head(response, status, (chunked && !no_body) ? "transfer-encoding: chunked\r\n" : "", keep_alive,
                    version)) {
      co_return Written::Failed;
    }
    co_await write(asio::buffer(out_));
    // A streamed answer may last minutes: its head and the fields it was
    // written from go back now.
    std::string().swap(out_);
    response.headers = Headers();
    co_return no_body ? Written::Done : Written::StreamBody;
  }
  char framing[48] = "content-length: ";
  std::size_t framing_size = 0;
  if (status != 204 && status != 304) {
    char* p = framing + 16;
    p = std::to_chars(p, framing + sizeof framing - 2, response.body.size()).ptr;
    *p++ = '\r';
    *p++ = '\n';
    framing_size = static_cast<std::size_t>(p - framing);
  }
  if (!build_head(response, status, std::string_view(framing, framing_size), keep_alive, version)) {
    co_return Written::Failed;  // nothing was written: the client sees the connection end without an answer
  }
  if (no_body || response.body.empty()) {
    co_await write(asio::buffer(out_));
  } else {
    // Head and body in one write.
    co_await write(std::array<asio::const_buffer, 2>{asio::buffer(out_), asio::buffer(response.body)});
  }
  co_return Written::Done;
}

asio::awaitable<bool> Http1Session::write_stream(BodyStream& stream, bool chunked) {
  char size_line[20];
  for (;;) {
    StreamItem item = co_await stream.next();
    if (peer_gone_ || closed_) {
      co_return false;
    }
    if (auto* chunk = std::get_if<std::string>(&item)) {
      if (chunk->empty()) {
        continue;  // an empty chunk would end a chunked body
      }
      if (!chunked) {
        co_await write(asio::buffer(*chunk));
        continue;
      }
      char* p = std::to_chars(size_line, size_line + sizeof size_line - 2, chunk->size(), 16).ptr;
      *p++ = '\r';
      *p++ = '\n';
      co_await write(std::array<asio::const_buffer, 3>{asio::buffer(size_line, static_cast<std::size_t>(p - size_line)),
                                                       asio::buffer(*chunk), asio::buffer(kChunkEnd)});
      continue;
    }
    if (std::holds_alternative<StreamEnd>(item)) {
      if (chunked) {
        co_await write(asio::buffer(kLastChunk));
      }
      co_return true;
    }
    log::debug(log::kServer, "Response body stream failed: {}", std::get<StreamFailure>(item).message);
    co_return false;
  }
}

asio::awaitable<void> Http1Session::linger() {
  error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  timed_out_ = false;
  set_deadline(Clock::now() + kLingerTime);
  while (!read_error_ && !closed_ && !timed_out_) {
    if (!read_pending_) {
      in_.consume(in_.size());
      start_read();
      if (!read_pending_) {
        break;
      }
    }
    co_await wait_readable();
  }
}

asio::awaitable<void> Http1Session::run(std::shared_ptr<Http1Session> self) {
  try {
    bool first = true;
    for (;;) {
      Request request;
      RequestParser parser(request, self->limits().max_head_bytes, self->limits().max_body_bytes,
                           self->limits().max_head_fields, &self->limits().stream_body);
      // Held until the exchange ends, like the body it accounts for.
      BodyCharge charge(*self->shared_, nullptr);
      const Intake intake = co_await self->read_request(request, parser, charge, first);
      first = false;
      if (intake == Intake::Http2) {
        std::string received(self->in_.data());
        self->release();
        start_http2(self->shared_, self->worker_, std::move(self->socket_), received);
        co_return;
      }
      if (intake == Intake::Closed) {
        break;
      }
      if (intake == Intake::HeadTooLarge || intake == Intake::BadRequest || intake == Intake::ServerBusy) {
        self->in_request_ = true;
        co_await self->write_refusal(intake == Intake::HeadTooLarge ? 431 : intake == Intake::BadRequest ? 400 : 503);
        self->in_request_ = false;
        co_await self->linger();
        break;
      }

      // Serve the request, watching the socket meanwhile for the client going away.
      self->in_request_ = true;
      ActiveRequest active(self->worker_);
      self->start_read();
      const bool head_request = request.method == "HEAD";
      const int version = parser.version();
      const bool streamed = parser.streamed();
      // Whatever way this exchange ends, a body reader left over finds it over.
      struct StreamedBody {
        Http1Session& session;
        ~StreamedBody() {
          session.streamed_request_ = nullptr;
          session.streamed_parser_ = nullptr;
          ++session.exchange_;
        }
      } streamed_body{*self};
      if (streamed) {
        self->streamed_request_ = &request;
        self->streamed_parser_ = &parser;
        request.body_stream = std::make_shared<BodySource>(self, self->exchange_);
      }
      bool body_complete = request.body_status == BodyStatus::Complete;
      bool keep_alive = parser.keep_alive() && body_complete;

      Response response;
      bool handler_failed = false;
      try {
        response = co_await self->shared_->handler(std::move(request));
      } catch (const std::exception& e) {
        handler_failed = true;
        if (!self->peer_gone_) {
          log::debug(log::kServer, "Request handler failed: {}", e.what());
        }
      } catch (...) {
        handler_failed = true;
      }
      if (self->peer_gone_ || self->closed_) {
        break;
      }
      if (handler_failed) {
        response = Response::text(500, "text/plain", "Internal Server Error");
      }
      keep_alive = keep_alive && !self->shared_->stopping.load(std::memory_order_relaxed);
      if (streamed && !parser.is_done()) {
        // The rest of a body the handler did not take is not read: the
        // connection ends after this answer.
        body_complete = false;
        keep_alive = false;
      }
      const Written written = co_await self->write_response(response, head_request, version, keep_alive);
      bool complete = written == Written::Done;
      if (written == Written::StreamBody) {
        self->watch_lightly();
        complete = co_await self->write_stream(*response.stream, chunked_framing(version));
      }
      response = Response();  // a finished body stream is released before the next request
      self->in_request_ = false;
      active.release();
      if (!complete) {
        break;  // the client sees the connection end without the end of the body
      }
      if (!keep_alive) {
        if (!body_complete) {
          co_await self->linger();
        }
        break;
      }
    }
  } catch (const std::exception& e) {
    log::debug(log::kServer, "HTTP/1.1 connection ended: {}", e.what());
  } catch (...) {
    log::debug(log::kServer, "HTTP/1.1 connection ended by an unknown exception");
  }
  self->in_request_ = false;
  self->close_socket();
}

}  // namespace

void start_connection(std::shared_ptr<Shared> shared, WorkerState& worker, tcp::socket socket) {
  error_code ec;
  if (shared->stopping.load(std::memory_order_relaxed) ||
      worker.connections >= shared->limits.max_connections_per_worker ||
      shared->connections.load(std::memory_order_relaxed) >= shared->max_connections) {
    log::debug(log::kServer, "Connection refused: {}",
               shared->stopping ? "the server is stopping" : "too many connections");
    socket.close(ec);
    return;
  }
  socket.set_option(tcp::no_delay(true), ec);
  auto session = std::make_shared<Http1Session>(std::move(shared), worker, std::move(socket));
  session->begin();
  // The completion handler keeps the session, and so the signal behind the
  // slot, alive until the coroutine's last step.
  asio::cancellation_slot slot = session->cancel_slot();
  asio::co_spawn(worker.context, Http1Session::run(session),
                 asio::bind_cancellation_slot(slot, [session](std::exception_ptr) {}));
}

}  // namespace wardline::http::detail
