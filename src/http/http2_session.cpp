// Cleartext HTTP/2 session: nghttp2's server session fed from our own socket
// reads, its output written by one writer coroutine, one task per request.

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <exception>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "http/connection.hpp"
#include "log/log.hpp"

namespace wardline::http::detail {

namespace {

using boost::system::error_code;

// Bytes read from the socket at a time, and bytes of frames gathered per write.
constexpr std::size_t kReadSize = 32 * 1024;
// How long a closing connection waits for the client to close its side
// after the GOAWAY.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kWriteBatch = 64 * 1024;
// Streams this session reset lately, whose late frames (trailers) the client
// may still send without fault.
constexpr std::size_t kRecentResets = 256;

// A one-shot wake-up for a coroutine on the same thread.
class Event {
 public:
  explicit Event(const asio::any_io_executor& ex) : timer_(ex) {}
  void notify() {
    signalled_ = true;
    timer_.cancel();
  }
  asio::awaitable<void> wait() {
    if (!signalled_) {
      timer_.expires_at(Clock::time_point::max());
      co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    signalled_ = false;
  }

 private:
  asio::steady_timer timer_;
  bool signalled_ = false;
};

struct Stream {
  Stream(std::int32_t stream_id, const asio::any_io_executor& ex) : id(stream_id), flushed(ex), body_arrived(ex) {}

  std::int32_t id;
  Request request;
  std::string authority;
  std::size_t head_bytes = 0;
  std::size_t head_fields = 0;
  bool head_too_large = false;
  bool refused = false;  // answered or reset by the session itself; the rest of its body is dropped
  bool head_request = false;
  bool dispatched = false;    // handed to the handler
  bool request_done = false;  // the client ended its side
  bool closed = false;        // nghttp2 closed the stream (done, reset, or connection gone)
  bool task_running = false;
  ActiveRequest active;
  BodyCharge charge;  // the request body's share of the budgets
  asio::cancellation_signal cancel;
  // Last flow-control progress (request body received, response body taken)
  // while the stream waits on the client.
  Clock::time_point progress_at{};

  // The response body as nghttp2 pulls it: the current chunk and how much of it was taken.
  std::string chunk;
  std::size_t offset = 0;
  bool body_ended = false;
  Event flushed;  // the last chunk was taken and written to the socket

  // A request body passed on as it arrives: the bytes received and not yet
  // taken by the handler. Flow-control window opens only as they are taken,
  // so at most the stream's window waits here.
  bool streamed = false;
  std::string body_queue;
  Event body_arrived;  // bytes, the end of the body, or the stream's end
  MemoryCharge held;   // the memory of a whole answer in `chunk`
};

class Http2Session final : public ConnectionBase {
 public:
  Http2Session(std::shared_ptr<Shared> shared, WorkerState& worker, tcp::socket socket)
      : ConnectionBase(std::move(shared), worker, std::move(socket)),
        read_buffer_(std::make_unique<std::uint8_t[]>(kReadSize)),
        write_wake_(socket_.get_executor()) {}
  ~Http2Session() override {
    if (ng_ != nullptr) {
      nghttp2_session_del(ng_);
    }
  }

  bool init(std::string_view received);
  static asio::awaitable<void> read_loop(std::shared_ptr<Http2Session> self);
  static asio::awaitable<void> write_loop(std::shared_ptr<Http2Session> self);

  void close_now() override { terminate(); }
  void stop_gracefully() override {
    if (ng_ == nullptr || goaway_submitted_) {
      return;
    }
    goaway_submitted_ = true;
    nghttp2_submit_goaway(ng_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(ng_), NGHTTP2_NO_ERROR,
                          nullptr, 0);
    write_wake_.notify();
  }

  // nghttp2 callbacks, forwarded by the free functions below.
  int on_begin_frame(const nghttp2_frame_hd& hd);
  int on_begin_headers(const nghttp2_frame& frame);
  int on_header(const nghttp2_frame& frame, std::string_view name, std::string_view value);
  int on_frame_recv(const nghttp2_frame& frame);
  int on_data_chunk(std::int32_t stream_id, const std::uint8_t* data, std::size_t length);
  int on_frame_send(const nghttp2_frame& frame);
  int on_frame_not_send(const nghttp2_frame& frame, int error);
  int on_stream_close(std::int32_t stream_id);
  ssize_t read_body(Stream& stream, std::uint8_t* buf, std::size_t length, std::uint32_t* data_flags);
  // The next piece of a request body passed on as it arrives.
  asio::awaitable<StreamItem> next_body_piece(Stream& stream);
  class BodySource;

 private:
  static asio::awaitable<void> serve(std::shared_ptr<Http2Session> self, std::shared_ptr<Stream> stream);
  static asio::awaitable<void> pump(std::shared_ptr<Http2Session> self, std::shared_ptr<Stream> stream,
                                    std::unique_ptr<BodyStream> body);

  Stream* find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }
  void dispatch(Stream& stream);
  void spawn_ready();
  // Submits the response head, and the body unless it is streamed; returns the body stream.
  std::unique_ptr<BodyStream> submit(Stream& stream, Response& response);
  // Answers with one of the session's own JSON error bodies.
  void submit_error(Stream& stream, unsigned status, std::string_view body);
  // Ends a stream before any handler saw it: 503 while the server's body
  // budget is spent, REFUSED_STREAM (safe to retry) when the connection's is.
  void refuse(Stream& stream, BodyCharge::Outcome why);
  void reset(std::int32_t stream_id, std::uint32_t error_code);
  // The stream starts waiting on the client: for its request body, or for
  // window to send its response.
  void wait_on_client(Stream& stream);
  void progress(Stream& stream);
  void check_stalls(Clock::time_point now);
  bool reset_lately(std::int32_t stream_id) const;
  void terminate() noexcept;
  void refresh_deadline();
  void on_deadline() override;
  void count_reset();

  nghttp2_session* ng_ = nullptr;
  std::unordered_map<std::int32_t, std::shared_ptr<Stream>> streams_;
  std::vector<std::shared_ptr<Stream>> ready_;     // dispatched during the last mem_recv
  std::vector<std::shared_ptr<Stream>> consumed_;  // chunks taken by nghttp2 since the last write
  std::vector<std::shared_ptr<Stream>> flushing_;  // chunks in the write under way
  std::vector<nghttp2_nv> nva_;
  std::unique_ptr<std::uint8_t[]> read_buffer_;
  std::string out_;
  Event write_wake_;
  std::size_t active_streams_ = 0;  // dispatched and not closed
  std::size_t body_bytes_ = 0;      // request bodies held by this connection's streams
  std::int32_t last_client_stream_ = 0;
  std::array<std::int32_t, kRecentResets> recent_resets_{};
  std::size_t next_reset_slot_ = 0;
  // Flow-control progress on any stream, and when a stream may next have
  // waited too long on the client.
  Clock::time_point progress_at_ = Clock::now();
  Clock::time_point stall_check_at_ = Clock::time_point::max();
  Clock::time_point idle_deadline_ = Clock::time_point::max();
  Clock::time_point write_deadline_ = Clock::time_point::max();
  // Set once the GOAWAY is out and the write side shut: the connection is
  // closed when the client closes its side or at this time.
  Clock::time_point linger_deadline_ = Clock::time_point::max();
  Clock::time_point reset_window_start_{};
  std::uint32_t resets_ = 0;
  bool goaway_submitted_ = false;
};

class Http2Session::BodySource final : public BodyStream {
 public:
  BodySource(std::shared_ptr<Http2Session> session, std::shared_ptr<Stream> stream)
      : session_(std::move(session)), stream_(std::move(stream)) {}
  asio::awaitable<StreamItem> next() override { return session_->next_body_piece(*stream_); }

 private:
  std::shared_ptr<Http2Session> session_;
  std::shared_ptr<Stream> stream_;
};

Http2Session& session_of(void* user_data) { return *static_cast<Http2Session*>(user_data); }

int on_begin_frame_cb(nghttp2_session*, const nghttp2_frame_hd* hd, void* user_data) {
  return session_of(user_data).on_begin_frame(*hd);
}

int on_begin_headers_cb(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  return session_of(user_data).on_begin_headers(*frame);
}

int on_header_cb(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                 const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user_data) {
  return session_of(user_data).on_header(*frame, {reinterpret_cast<const char*>(name), namelen},
                                         {reinterpret_cast<const char*>(value), valuelen});
}

int on_frame_recv_cb(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  return session_of(user_data).on_frame_recv(*frame);
}

int on_data_chunk_recv_cb(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                          std::size_t len, void* user_data) {
  return session_of(user_data).on_data_chunk(stream_id, data, len);
}

int on_frame_send_cb(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  return session_of(user_data).on_frame_send(*frame);
}

int on_frame_not_send_cb(nghttp2_session*, const nghttp2_frame* frame, int error, void* user_data) {
  return session_of(user_data).on_frame_not_send(*frame, error);
}

int on_stream_close_cb(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
  return session_of(user_data).on_stream_close(stream_id);
}

ssize_t read_body_cb(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t* data_flags,
                     nghttp2_data_source* source, void* user_data) {
  return session_of(user_data).read_body(*static_cast<Stream*>(source->ptr), buf, length, data_flags);
}

// The callbacks are the same for every session.
nghttp2_session_callbacks* callbacks() {
  static nghttp2_session_callbacks* cbs = [] {
    nghttp2_session_callbacks* c = nullptr;
    nghttp2_session_callbacks_new(&c);
    nghttp2_session_callbacks_set_on_begin_frame_callback(c, on_begin_frame_cb);
    nghttp2_session_callbacks_set_on_begin_headers_callback(c, on_begin_headers_cb);
    nghttp2_session_callbacks_set_on_header_callback(c, on_header_cb);
    nghttp2_session_callbacks_set_on_frame_recv_callback(c, on_frame_recv_cb);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(c, on_data_chunk_recv_cb);
    nghttp2_session_callbacks_set_on_frame_send_callback(c, on_frame_send_cb);
    nghttp2_session_callbacks_set_on_frame_not_send_callback(c, on_frame_not_send_cb);
    nghttp2_session_callbacks_set_on_stream_close_callback(c, on_stream_close_cb);
    return c;
  }();
  return cbs;
}

nghttp2_nv make_nv(std::string_view name, std::string_view value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

bool init_session(nghttp2_session** out, void* user_data) {
  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) {
    return false;
  }
  // Received bytes are acknowledged (WINDOW_UPDATE) as they are consumed:
  // at once for bodies held whole, as the handler takes them for bodies
  // passed on as they arrive.
  nghttp2_option_set_no_auto_window_update(option, 1);
  int rv = nghttp2_session_server_new2(out, callbacks(), user_data, option);
  nghttp2_option_del(option);
  return rv == 0;
}

bool Http2Session::init(std::string_view received) {
  if (!init_session(&ng_, this)) {
    return false;
  }
  const ServerLimits& l = limits();
  const std::array settings{
      nghttp2_settings_entry{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, l.h2_max_concurrent_streams},
      nghttp2_settings_entry{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, l.h2_stream_window},
      nghttp2_settings_entry{NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
                             static_cast<std::uint32_t>(std::min<std::size_t>(l.max_head_bytes, UINT32_MAX))},
  };
  if (nghttp2_submit_settings(ng_, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) != 0) {
    return false;
  }
  if (l.h2_connection_window > NGHTTP2_INITIAL_CONNECTION_WINDOW_SIZE &&
      nghttp2_session_set_local_window_size(ng_, NGHTTP2_FLAG_NONE, 0,
                                            static_cast<std::int32_t>(l.h2_connection_window)) != 0) {
    return false;
  }
  attach();
  idle_deadline_ = Clock::now() + l.idle_timeout;
  refresh_deadline();
  ssize_t rv = nghttp2_session_mem_recv(ng_, reinterpret_cast<const std::uint8_t*>(received.data()), received.size());
  return rv >= 0;
}

int Http2Session::on_begin_headers(const nghttp2_frame& frame) {
  if (frame.hd.type != NGHTTP2_HEADERS || frame.headers.cat != NGHTTP2_HCAT_REQUEST) {
    return 0;
  }
  auto stream = std::make_shared<Stream>(frame.hd.stream_id, socket_.get_executor());
  stream->charge = BodyCharge(*shared_, &body_bytes_);
  streams_.emplace(frame.hd.stream_id, std::move(stream));
  if (streams_.size() == 1) {
    refresh_deadline();  // no longer idle
  }
  return 0;
}

int Http2Session::on_begin_frame(const nghttp2_frame_hd& hd) {
  if (hd.type != NGHTTP2_HEADERS || hd.stream_id <= 0 || (hd.stream_id & 1) == 0 || goaway_submitted_) {
    return 0;  // nghttp2 itself refuses HEADERS on stream 0 or on server stream ids
  }
  if (hd.stream_id > last_client_stream_) {
    last_client_stream_ = hd.stream_id;
    return 0;
  }
  // An id already used: trailers of an open stream, or late ones of a stream
  // reset here, are fine. nghttp2 drops any other such field block without a
  // word, but a new stream must take an id above every earlier one (RFC 9113
  // 5.1.1), and reusing a closed one is no less an error.
  if (find(hd.stream_id) != nullptr || reset_lately(hd.stream_id)) {
    return 0;
  }
  log::debug(log::kServer, "HTTP/2 client sent HEADERS on stream {} after stream {}; closing the connection",
             hd.stream_id, last_client_stream_);
  goaway_submitted_ = true;
  nghttp2_session_terminate_session(ng_, NGHTTP2_PROTOCOL_ERROR);
  return 0;
}

bool Http2Session::reset_lately(std::int32_t stream_id) const {
  return std::find(recent_resets_.begin(), recent_resets_.end(), stream_id) != recent_resets_.end();
}

int Http2Session::on_header(const nghttp2_frame& frame, std::string_view name, std::string_view value) {
  Stream* stream = find(frame.hd.stream_id);
  if (stream == nullptr || frame.hd.type != NGHTTP2_HEADERS || frame.headers.cat != NGHTTP2_HCAT_REQUEST) {
    return 0;  // trailers are not kept
  }
  // Counted as SETTINGS_MAX_HEADER_LIST_SIZE counts them.
  stream->head_bytes += name.size() + value.size() + 32;
  const bool pseudo = !name.empty() && name[0] == ':';
  if (stream->head_bytes > limits().max_head_bytes || (!pseudo && ++stream->head_fields > limits().max_head_fields)) {
    stream->head_too_large = true;
    return 0;
  }
  if (pseudo) {
    if (name == ":method") {
      stream->request.method.assign(value);
    } else if (name == ":path") {
      stream->request.target.assign(value);
    } else if (name == ":authority") {
      stream->authority.assign(value);
    }
    return 0;
  }
  stream->request.headers.add(name, value);
  return 0;
}

int Http2Session::on_frame_recv(const nghttp2_frame& frame) {
  switch (frame.hd.type) {
    case NGHTTP2_HEADERS: {
      Stream* stream = find(frame.hd.stream_id);
      if (stream == nullptr) {
        return 0;
      }
      const bool end_stream = (frame.hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
      if (frame.headers.cat == NGHTTP2_HCAT_REQUEST) {
        stream->request_done = end_stream;
        if (stream->head_too_large) {
          stream->refused = true;
          submit_error(*stream, 431, kHeadTooLargeBody);
          return 0;
        }
        Request& request = stream->request;
        stream->head_request = request.method == "HEAD";
        if (!stream->authority.empty() && !request.headers.contains("host")) {
          request.headers.add("host", stream->authority);
        }
        if (!end_stream && limits().stream_body && limits().stream_body(request)) {
          stream->streamed = true;
          request.body_stream = std::make_shared<BodySource>(std::static_pointer_cast<Http2Session>(shared_from_this()),
                                                             streams_.at(stream->id));
          dispatch(*stream);
          wait_on_client(*stream);
          return 0;
        }
        if (auto length = request.headers.get("content-length")) {
          std::uint64_t n = 0;
          auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
          if (ec == std::errc() && n > limits().max_body_bytes) {
            request.body_status = BodyStatus::TooLarge;
            dispatch(*stream);
            return 0;
          }
          if (ec == std::errc() && !end_stream) {
            // The declared body must fit the budgets before any of it is taken.
            if (const auto charged = stream->charge.add(n); charged != BodyCharge::Outcome::Charged) {
              refuse(*stream, charged);
              return 0;
            }
          }
        }
        if (end_stream) {
          dispatch(*stream);
        } else if (BodyCharge::server_full(*shared_)) {
          refuse(*stream, BodyCharge::Outcome::ServerFull);
        } else {
          wait_on_client(*stream);
        }
      } else if (end_stream) {
        stream->request_done = true;
        stream->body_arrived.notify();
        if (!stream->refused) {
          dispatch(*stream);  // after trailers
        }
      }
      return 0;
    }
    case NGHTTP2_DATA:
      if (frame.hd.flags & NGHTTP2_FLAG_END_STREAM) {
        if (Stream* stream = find(frame.hd.stream_id)) {
          stream->request_done = true;
          stream->body_arrived.notify();
          if (!stream->refused) {
            dispatch(*stream);
          }
        }
      }
      return 0;
    case NGHTTP2_RST_STREAM:
      count_reset();
      return 0;
    default:
      return 0;
  }
}

void Http2Session::count_reset() {
  const Clock::time_point now = Clock::now();
  if (now - reset_window_start_ > limits().h2_reset_window) {
    reset_window_start_ = now;
    resets_ = 0;
  }
  if (++resets_ > limits().h2_max_resets_per_window && !goaway_submitted_) {
    log::debug(log::kServer, "HTTP/2 client reset {} streams within {} ms; closing the connection", resets_,
               limits().h2_reset_window.count());
    goaway_submitted_ = true;
    nghttp2_session_terminate_session(ng_, NGHTTP2_ENHANCE_YOUR_CALM);
  }
}

int Http2Session::on_data_chunk(std::int32_t stream_id, const std::uint8_t* data, std::size_t length) {
  Stream* stream = find(stream_id);
  if (stream != nullptr && stream->streamed && !stream->closed) {
    // Acknowledged once the handler takes it.
    progress(*stream);
    stream->body_queue.append(reinterpret_cast<const char*>(data), length);
    stream->body_arrived.notify();
    return 0;
  }
  // Whatever else arrives is taken now (held, or dropped).
  nghttp2_session_consume(ng_, stream_id, length);
  if (stream == nullptr || stream->dispatched || stream->refused) {
    return 0;  // a body already refused, or of a stream answered already
  }
  progress(*stream);
  std::string& body = stream->request.body;
  if (body.size() + length > limits().max_body_bytes) {
    body.clear();
    body.shrink_to_fit();
    stream->charge.release();
    stream->request.body_status = BodyStatus::TooLarge;
    dispatch(*stream);
    return 0;
  }
  if (const std::size_t held = body.size() + length; held > stream->charge.bytes()) {
    if (const auto charged = stream->charge.add(held - stream->charge.bytes());
        charged != BodyCharge::Outcome::Charged) {
      refuse(*stream, charged);
      return 0;
    }
  }
  body.append(reinterpret_cast<const char*>(data), length);
  return 0;
}

int Http2Session::on_frame_send(const nghttp2_frame& frame) {
  if (frame.hd.type == NGHTTP2_RST_STREAM) {
    recent_resets_[next_reset_slot_] = frame.hd.stream_id;
    next_reset_slot_ = (next_reset_slot_ + 1) % kRecentResets;
    return 0;
  }
  if ((frame.hd.type == NGHTTP2_HEADERS || frame.hd.type == NGHTTP2_DATA) &&
      (frame.hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
    Stream* stream = find(frame.hd.stream_id);
    if (stream != nullptr && !stream->request_done) {
      // Answered before the request body ended: ask the client to stop sending it.
      nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_NO_ERROR);
    }
  }
  return 0;
}

int Http2Session::on_frame_not_send(const nghttp2_frame& frame, int error) {
  if (frame.hd.type == NGHTTP2_HEADERS && frame.hd.stream_id > 0) {
    // nghttp2 leaves a stream whose response head it could not send open
    // (a field block over its limit, say): nothing else would end it.
    log::debug(log::kServer, "HTTP/2 response head not sent: {}", nghttp2_strerror(error));
    reset(frame.hd.stream_id, NGHTTP2_INTERNAL_ERROR);
  }
  return 0;
}

int Http2Session::on_stream_close(std::int32_t stream_id) {
  auto it = streams_.find(stream_id);
  if (it == streams_.end()) {
    return 0;
  }
  std::shared_ptr<Stream> stream = std::move(it->second);
  streams_.erase(it);
  stream->closed = true;
  stream->active.release();
  stream->charge.release();
  stream->held.release();
  if (!stream->body_queue.empty()) {
    // Never to be taken: the connection's window gets it back.
    nghttp2_session_consume_connection(ng_, stream->body_queue.size());
    std::string().swap(stream->body_queue);
  }
  stream->request.body_stream.reset();  // it holds the stream
  stream->body_arrived.notify();
  if (stream->dispatched) {
    --active_streams_;
  }
  if (streams_.empty()) {
    idle_deadline_ = Clock::now() + limits().idle_timeout;
    refresh_deadline();
  }
  if (stream->task_running) {
    // Reset by the client, or the response is done: nothing the task awaits matters now.
    stream->cancel.emit(asio::cancellation_type::terminal);
    stream->flushed.notify();
  }
  return 0;
}

ssize_t Http2Session::read_body(Stream& stream, std::uint8_t* buf, std::size_t length, std::uint32_t* data_flags) {
  const std::size_t left = stream.chunk.size() - stream.offset;
  if (left == 0) {
    if (stream.body_ended) {
      *data_flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    return NGHTTP2_ERR_DEFERRED;
  }
  const std::size_t n = std::min(left, length);
  std::memcpy(buf, stream.chunk.data() + stream.offset, n);
  stream.offset += n;
  progress(stream);
  if (stream.offset == stream.chunk.size()) {
    stream.chunk.clear();
    stream.offset = 0;
    if (stream.body_ended) {
      *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    } else {
      // The producer may be asked for the next chunk once this write is done.
      auto it = streams_.find(stream.id);
      if (it != streams_.end()) {
        consumed_.push_back(it->second);
      }
    }
  }
  return static_cast<ssize_t>(n);
}

void Http2Session::dispatch(Stream& stream) {
  if (stream.dispatched) {
    return;
  }
  stream.dispatched = true;
  stream.active = ActiveRequest(worker_);
  ++active_streams_;
  ready_.push_back(streams_.at(stream.id));
}

void Http2Session::spawn_ready() {
  if (ready_.empty()) {
    return;
  }
  auto self = std::static_pointer_cast<Http2Session>(shared_from_this());
  std::vector<std::shared_ptr<Stream>> ready;
  ready.swap(ready_);
  for (auto& stream : ready) {
    if (stream->closed) {
      continue;
    }
    stream->task_running = true;
    // The completion handler keeps the stream, and so the signal behind the
    // slot, alive until the coroutine's last step.
    asio::cancellation_slot slot = stream->cancel.slot();
    asio::co_spawn(socket_.get_executor(), serve(self, stream),
                   asio::bind_cancellation_slot(slot, [stream](std::exception_ptr) {}));
  }
  ready.clear();
  if (ready_.empty()) {
    ready_.swap(ready);  // keep the capacity
  }
}

void Http2Session::reset(std::int32_t stream_id, std::uint32_t error_code) {
  nghttp2_submit_rst_stream(ng_, NGHTTP2_FLAG_NONE, stream_id, error_code);
  write_wake_.notify();
}

void Http2Session::refuse(Stream& stream, BodyCharge::Outcome why) {
  stream.refused = true;
  stream.request.body.clear();
  stream.request.body.shrink_to_fit();
  stream.charge.release();
  if (why == BodyCharge::Outcome::ConnectionFull) {
    log::debug(log::kServer, "HTTP/2 stream {} refused: the connection holds too many request bodies", stream.id);
    reset(stream.id, NGHTTP2_REFUSED_STREAM);
    return;
  }
  log::debug(log::kServer, "HTTP/2 stream {} answered 503: the server holds too many request bodies", stream.id);
  submit_error(stream, 503, kServerBusyBody);
}

void Http2Session::submit_error(Stream& stream, unsigned status, std::string_view body) {
  char text[4];
  std::to_chars(text, text + 3, status);
  const auto date = http_date();
  std::array nva{make_nv(":status", {text, 3}), make_nv("content-type", "application/json"), make_nv("date", date),
                 make_nv("retry-after", "1")};
  stream.chunk.assign(body);
  stream.offset = 0;
  stream.body_ended = true;
  nghttp2_data_provider provider{};
  provider.source.ptr = &stream;
  provider.read_callback = read_body_cb;
  // "retry-after" only on 503.
  if (nghttp2_submit_response(ng_, stream.id, nva.data(), status == 503 ? nva.size() : nva.size() - 1, &provider) !=
      0) {
    reset(stream.id, NGHTTP2_INTERNAL_ERROR);
    return;
  }
  wait_on_client(stream);
  write_wake_.notify();
}

void Http2Session::wait_on_client(Stream& stream) {
  const Clock::time_point now = Clock::now();
  stream.progress_at = now;
  if (stall_check_at_ > now + limits().idle_timeout) {
    stall_check_at_ = now + limits().idle_timeout;
    refresh_deadline();
  }
}

void Http2Session::progress(Stream& stream) {
  const Clock::time_point now = Clock::now();
  stream.progress_at = now;
  progress_at_ = now;
}

// Whether the stream waits on the client: for the rest of its request body,
// or for window to send response bytes it holds.
bool waits_on_client(const Stream& stream) {
  return (!stream.request_done && !stream.dispatched && !stream.refused) || stream.chunk.size() > stream.offset ||
         (stream.streamed && !stream.request_done && stream.body_queue.empty());
}

void Http2Session::check_stalls(Clock::time_point now) {
  const auto limit = limits().idle_timeout;
  stall_check_at_ = Clock::time_point::max();
  std::vector<std::int32_t> stalled;
  for (const auto& [id, stream] : streams_) {
    if (!waits_on_client(*stream)) {
      continue;
    }
    if (now - stream->progress_at >= limit) {
      stalled.push_back(id);
    } else {
      stall_check_at_ = std::min(stall_check_at_, stream->progress_at + limit);
    }
  }
  if (stalled.empty()) {
    return;
  }
  if (now - progress_at_ >= limit && !goaway_submitted_) {
    // Nothing moved on any stream: the client holds the whole connection.
    log::debug(log::kServer, "HTTP/2 client made no progress for {} ms on {} streams; closing the connection",
               limit.count(), stalled.size());
    goaway_submitted_ = true;
    nghttp2_session_terminate_session(ng_, NGHTTP2_CANCEL);
    write_wake_.notify();
    return;
  }
  for (std::int32_t id : stalled) {
    // As a client reset does, this cancels the stream's handler or body stream.
    log::debug(log::kServer, "HTTP/2 stream {} made no progress for {} ms; resetting it", id, limit.count());
    reset(id, NGHTTP2_CANCEL);
  }
}

std::unique_ptr<BodyStream> Http2Session::submit(Stream& stream, Response& response) {
  const unsigned status = sendable_status(response.status);
  const bool no_body = bodiless(stream.head_request ? "HEAD" : "", status);
  char status_text[4];
  std::to_chars(status_text, status_text + 3, status);
  char length_text[24];
  nva_.clear();
  nva_.push_back(make_nv(":status", {status_text, 3}));
  bool has_date = false;
  for (const Headers::Field& field : response.headers.fields()) {
    if (!valid_field(field.name, field.value)) {
      log::debug(log::kServer, "Response header field cannot be sent: {}", field.name);
      reset(stream.id, NGHTTP2_INTERNAL_ERROR);
      return nullptr;
    }
    if (session_field(field.name)) {
      continue;
    }
    has_date = has_date || field.name == "date";
    nva_.push_back(make_nv(field.name, field.value));
  }
  if (!has_date) {
    nva_.push_back(make_nv("date", http_date()));
  }
  if (!response.stream && status != 204 && status != 304) {
    auto end = std::to_chars(length_text, length_text + sizeof length_text, response.body.size()).ptr;
    nva_.push_back(make_nv("content-length", {length_text, static_cast<std::size_t>(end - length_text)}));
  }
  nghttp2_data_provider provider{};
  provider.source.ptr = &stream;
  provider.read_callback = read_body_cb;
  std::unique_ptr<BodyStream> body;
  const nghttp2_data_provider* with_body = nullptr;
  if (!no_body) {
    if (response.stream) {
      body = std::move(response.stream);
      with_body = &provider;
    } else if (!response.body.empty()) {
      stream.chunk = std::move(response.body);
      stream.held = std::move(response.held);
      stream.body_ended = true;
      with_body = &provider;
    }
  }
  if (nghttp2_submit_response(ng_, stream.id, nva_.data(), nva_.size(), with_body) != 0) {
    reset(stream.id, NGHTTP2_INTERNAL_ERROR);
    return nullptr;
  }
  if (!stream.chunk.empty()) {
    wait_on_client(stream);
  }
  write_wake_.notify();
  return body;
}

asio::awaitable<StreamItem> Http2Session::next_body_piece(Stream& stream) {
  for (;;) {
    if (!stream.body_queue.empty()) {
      std::string piece = std::move(stream.body_queue);
      stream.body_queue = std::string();
      if (ng_ != nullptr && !stream.closed) {
        nghttp2_session_consume(ng_, stream.id, piece.size());
        wait_on_client(stream);
        write_wake_.notify();
      }
      co_return piece;
    }
    if (stream.request_done) {
      co_return StreamEnd{};
    }
    if (stream.closed || ng_ == nullptr) {
      co_return StreamFailure{"the client stopped sending the request body"};
    }
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      co_return StreamFailure{"cancelled"};
    }
    co_await stream.body_arrived.wait();
  }
}

asio::awaitable<void> Http2Session::serve(std::shared_ptr<Http2Session> self, std::shared_ptr<Stream> stream) {
  Response response;
  bool failed = false;
  try {
    response = co_await self->shared_->handler(std::move(stream->request));
  } catch (const std::exception& e) {
    failed = true;
    if (!stream->closed) {
      log::debug(log::kServer, "Request handler failed: {}", e.what());
    }
  } catch (...) {
    failed = true;
  }
  if (stream->closed || self->ng_ == nullptr) {
    stream->task_running = false;
    co_return;
  }
  if (failed) {
    response = Response::text(500, "text/plain", "Internal Server Error");
  }
  std::unique_ptr<BodyStream> body = self->submit(*stream, response);
  if (body) {
    co_await pump(self, stream, std::move(body));
  }
  stream->task_running = false;
}

asio::awaitable<void> Http2Session::pump(std::shared_ptr<Http2Session> self, std::shared_ptr<Stream> stream,
                                         std::unique_ptr<BodyStream> body) {
  bool finished = false;  // ended or reset here
  try {
    for (;;) {
      StreamItem item = co_await body->next();
      if (stream->closed || self->ng_ == nullptr) {
        break;
      }
      if (auto* chunk = std::get_if<std::string>(&item)) {
        if (chunk->empty()) {
          continue;
        }
        stream->chunk = std::move(*chunk);
        stream->offset = 0;
        self->wait_on_client(*stream);
        nghttp2_session_resume_data(self->ng_, stream->id);
        self->write_wake_.notify();
        // At most one chunk per stream waits in memory: the next is asked for
        // once this one has been framed and written.
        co_await stream->flushed.wait();
        if (stream->closed) {
          break;
        }
        continue;
      }
      if (std::holds_alternative<StreamEnd>(item)) {
        stream->body_ended = true;
        finished = true;
        nghttp2_session_resume_data(self->ng_, stream->id);
        self->write_wake_.notify();
        break;
      }
      log::debug(log::kServer, "Response body stream failed: {}", std::get<StreamFailure>(item).message);
      finished = true;
      nghttp2_submit_rst_stream(self->ng_, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_INTERNAL_ERROR);
      self->write_wake_.notify();
      break;
    }
  } catch (const std::exception& e) {
    if (!stream->closed) {
      log::debug(log::kServer, "Response body stream ended: {}", e.what());
    }
  } catch (...) {
  }
  if (!finished && !stream->closed && self->ng_ != nullptr) {
    // Whatever stopped the body before its end also ends the stream.
    nghttp2_submit_rst_stream(self->ng_, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_INTERNAL_ERROR);
    self->write_wake_.notify();
  }
}

asio::awaitable<void> Http2Session::read_loop(std::shared_ptr<Http2Session> self) {
  bool failed = false;
  try {
    self->spawn_ready();
    self->write_wake_.notify();
    while (self->ng_ != nullptr && !self->closed_) {
      auto [ec, n] = co_await self->socket_.async_read_some(asio::buffer(self->read_buffer_.get(), kReadSize),
                                                            asio::as_tuple(asio::use_awaitable));
      if (ec || self->ng_ == nullptr) {
        failed = true;  // the client went away, or the connection was closed here
        break;
      }
      if (!nghttp2_session_want_read(self->ng_)) {
        // After a GOAWAY: what the client still sends is read and dropped,
        // so that closing does not reset the connection before the client
        // has read the GOAWAY.
        continue;
      }
      ssize_t rv = nghttp2_session_mem_recv(self->ng_, self->read_buffer_.get(), n);
      if (rv < 0) {
        log::debug(log::kServer, "HTTP/2 session failed: {}", nghttp2_strerror(static_cast<int>(rv)));
        failed = true;
        break;
      }
      self->spawn_ready();
      self->write_wake_.notify();
    }
  } catch (const std::exception& e) {
    log::debug(log::kServer, "HTTP/2 connection ended: {}", e.what());
    failed = true;
  } catch (...) {
    failed = true;
  }
  if (failed) {
    self->terminate();
  } else {
    self->write_wake_.notify();
  }
}

asio::awaitable<void> Http2Session::write_loop(std::shared_ptr<Http2Session> self) {
  try {
    while (self->ng_ != nullptr && !self->closed_) {
      std::string& out = self->out_;
      out.clear();
      while (out.size() < kWriteBatch) {
        const std::uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(self->ng_, &data);
        if (n < 0) {
          log::debug(log::kServer, "HTTP/2 session failed: {}", nghttp2_strerror(static_cast<int>(n)));
          self->terminate();
          co_return;
        }
        if (n == 0) {
          break;
        }
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      if (!out.empty()) {
        self->flushing_.swap(self->consumed_);
        self->write_deadline_ = Clock::now() + self->limits().idle_timeout;
        self->refresh_deadline();
        co_await asio::async_write(self->socket_, asio::buffer(out), asio::use_awaitable);
        self->write_deadline_ = Clock::time_point::max();
        for (auto& stream : self->flushing_) {
          stream->flushed.notify();
        }
        self->flushing_.clear();
        continue;
      }
      if (!nghttp2_session_want_read(self->ng_) && !nghttp2_session_want_write(self->ng_)) {
        // GOAWAY out and no stream left: the client gets the end of the
        // stream after it, and the reader waits a moment for the client to
        // close before the connection goes.
        boost::system::error_code ignored;
        self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
        self->linger_deadline_ = Clock::now() + kLingerTime;
        self->refresh_deadline();
        co_return;
      }
      co_await self->write_wake_.wait();
    }
  } catch (const std::exception& e) {
    log::debug(log::kServer, "HTTP/2 connection ended: {}", e.what());
  } catch (...) {
  }
  self->terminate();
}

void Http2Session::refresh_deadline() {
  // Idle counts from the end of the last stream: PINGs and SETTINGS do not keep a connection.
  const Clock::time_point idle = streams_.empty() ? idle_deadline_ : Clock::time_point::max();
  set_deadline(std::min({idle, write_deadline_, linger_deadline_, stall_check_at_}));
}

void Http2Session::on_deadline() {
  const Clock::time_point now = Clock::now();
  if (now >= linger_deadline_) {
    terminate();
    return;
  }
  if (now >= write_deadline_) {
    log::debug(log::kServer, "HTTP/2 client stopped reading; closing the connection");
    terminate();
    return;
  }
  if (now >= stall_check_at_) {
    check_stalls(now);
  }
  if (streams_.empty() && now >= idle_deadline_ && ng_ != nullptr) {
    // Idle: say goodbye; the writer closes once the GOAWAY is out.
    idle_deadline_ = Clock::time_point::max();
    goaway_submitted_ = true;
    nghttp2_session_terminate_session(ng_, NGHTTP2_NO_ERROR);
    write_wake_.notify();
  }
  refresh_deadline();
}

void Http2Session::terminate() noexcept {
  if (ng_ == nullptr) {
    return;
  }
  close_socket();
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, stream] : streams) {
    stream->closed = true;
    stream->active.release();
    stream->charge.release();
    stream->held.release();
    stream->request.body_stream.reset();  // it holds the stream
    stream->body_arrived.notify();
    if (stream->task_running) {
      stream->cancel.emit(asio::cancellation_type::terminal);
      stream->flushed.notify();
    }
  }
  ready_.clear();
  consumed_.clear();
  flushing_.clear();
  nghttp2_session_del(ng_);
  ng_ = nullptr;
  write_wake_.notify();
}

}  // namespace

void start_http2(std::shared_ptr<Shared> shared, WorkerState& worker, tcp::socket socket, std::string_view received) {
  auto session = std::make_shared<Http2Session>(std::move(shared), worker, std::move(socket));
  if (!session->init(received)) {
    log::debug(log::kServer, "HTTP/2 session could not start");
    session->close_now();
    return;
  }
  asio::co_spawn(worker.context, Http2Session::read_loop(session), asio::detached);
  asio::co_spawn(worker.context, Http2Session::write_loop(session), asio::detached);
  if (session->server_stopping()) {
    session->stop_gracefully();
  }
}

}  // namespace wardline::http::detail
