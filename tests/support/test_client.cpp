/*
 * Blocking HTTP/1.1 and HTTP/2 test clients over non-blocking loopback sockets, where waiting is
 * done in poll() under a deadline. The HTTP/1.1 client gathers received bytes in `in_` and cuts
 * lines and body pieces off its front; read_head() sets the framing that read_chunk() then
 * follows, so the head must be read first. The HTTP/2 client leaves the protocol to nghttp2, whose
 * callbacks fill per-stream records that the waiting methods test between rounds of socket I/O.
 * Nothing runs in the background: an HTTP/2 connection moves only while one of its methods is
 * running.
 */
#include "support/test_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace wardline::test {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: std::tolower is undefined for the negative values that a
  // signed char gives for bytes above 127.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// A past deadline gives 0, so poll() returns at once; a negative timeout would make it wait
// forever. The upper bound keeps the value within int and limits one poll() to 60 seconds.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// On success the caller owns the returned descriptor, which stays non-blocking; the failure paths
// after socket() close it here.
Result<int> connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    return std::unexpected(std::string("socket: ") + std::strerror(errno));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Without TCP_NODELAY the kernel may hold back small writes to merge them, which would blur
  // tests that depend on when bytes arrive.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    // The text is built before ::close(), which may change errno.
    std::string error = std::string("connect: ") + std::strerror(errno);
    ::close(fd);
    return std::unexpected(error);
  }
  pollfd p{fd, POLLOUT, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) {
    ::close(fd);
    return std::unexpected(std::string("connect: timed out"));
  }
  // The socket turns writable whether the connection succeeded or failed, so the outcome has to be
  // read from SO_ERROR.
  int error = 0;
  socklen_t len = sizeof error;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
  if (error != 0) {
    ::close(fd);
    return std::unexpected(std::string("connect: ") + std::strerror(error));
  }
  return fd;
}

// Writes all of `bytes`; false on error or timeout.
bool write_all(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
    // would end the test process.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      return false;
    }
    // The send buffer is full or a signal came in. The deadline is looked at only here, so sends
    // that keep succeeding are not cut short.
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, remaining_ms(deadline)) <= 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  // Only the wanted name is lowered: read_head() stores names in lower case, and HTTP/2 requires
  // them so on the wire. Of repeated fields the first one wins.
  std::string wanted = lower(name);
  for (const auto& [n, v] : headers) {
    if (n == wanted) {
      return v;
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- HTTP/1.1

Result<H1Client> H1Client::connect(std::uint16_t port, std::chrono::milliseconds timeout) {
  auto fd = connect_loopback(port, timeout);
  if (!fd) {
    return std::unexpected(fd.error());
  }
  return H1Client(*fd);
}

// The source is left with -1, so its destructor closes nothing. The framing state moves along, and
// a half-read response can be continued on the new object.
H1Client::H1Client(H1Client&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      in_(std::move(other.in_)),
      last_(other.last_),
      framing_(other.framing_),
      remaining_(other.remaining_) {}

H1Client& H1Client::operator=(H1Client&& other) noexcept {
  // Without this test a self-move would close the live connection.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    in_ = std::move(other.in_);
    last_ = other.last_;
    framing_ = other.framing_;
    remaining_ = other.remaining_;
  }
  return *this;
}

H1Client::~H1Client() { close(); }

void H1Client::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    // The -1 makes a second close() harmless and lets send() and fill() report failure instead of
    // touching a descriptor number that may have been reused.
    fd_ = -1;
  }
}

// Ends only the sending direction: the peer reads end of stream, while its answer can still be
// received.
void H1Client::shutdown_write() {
  if (fd_ >= 0) {
    ::shutdown(fd_, SHUT_WR);
  }
}

std::string H1Client::format_request(std::string_view method, std::string_view target, const Fields& headers,
                                     std::string_view body) {
  std::string text;
  text.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  // Fields go out exactly as given, repeats included. A caller's own framing field suppresses the
  // computed one, so a test can declare a length that differs from the body; a chunked body must
  // come already encoded.
  bool framed = false;
  bool host = false;
  for (const auto& [name, value] : headers) {
    std::string n = lower(name);
    framed = framed || n == "content-length" || n == "transfer-encoding";
    host = host || n == "host";
    text.append(name).append(": ").append(value).append("\r\n");
  }
  if (!host) {
    text.append("host: localhost\r\n");
  }
  // A POST with an empty body gets "content-length: 0", while a GET with an empty body gets no
  // length at all.
  if (!framed && (!body.empty() || method == "POST" || method == "PUT")) {
    text.append("content-length: ").append(std::to_string(body.size())).append("\r\n");
  }
  text.append("\r\n").append(body);
  return text;
}

bool H1Client::send(std::string_view bytes, std::chrono::milliseconds timeout) {
  return fd_ >= 0 && write_all(fd_, bytes, Clock::now() + timeout);
}

// Returns true after appending at least one byte to `in_`; otherwise `last_` holds the reason,
// which callers turn into their own result. recv() is tried before poll(), so bytes that have
// already arrived are delivered even when the deadline has passed.
bool H1Client::fill(Clock::time_point deadline) {
  if (fd_ < 0) {
    last_ = Last::Error;
    return false;
  }
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      in_.append(buf, static_cast<std::size_t>(n));
      last_ = Last::Ok;
      return true;
    }
    if (n == 0) {
      last_ = Last::Eof;
      return false;
    }
    // A reset is reported like an orderly close; callers cannot tell the two apart.
    if (errno == ECONNRESET) {
      last_ = Last::Eof;
      return false;
    }
    if (errno != EAGAIN && errno != EINTR) {
      last_ = Last::Error;
      return false;
    }
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, remaining_ms(deadline));
    if (r == 0) {
      last_ = Last::Timeout;
      return false;
    }
    if (r < 0 && errno != EINTR) {
      last_ = Last::Error;
      return false;
    }
  }
}

// Yields the line without its CRLF. The whole buffer is searched after each fill(), so a CRLF
// split over two reads is found, and on failure the partial line stays in `in_`.
bool H1Client::read_line(std::string& line, Clock::time_point deadline) {
  for (;;) {
    auto end = in_.find("\r\n");
    if (end != std::string::npos) {
      line = in_.substr(0, end);
      in_.erase(0, end + 2);
      return true;
    }
    if (!fill(deadline)) {
      return false;
    }
  }
}

Result<HttpResponse> H1Client::read_head(std::chrono::milliseconds timeout, bool skip_interim) {
  // One deadline covers the interim heads and the final one together. The previous body must have
  // been read to its end, or its remaining bytes would be taken for a status line.
  const auto deadline = Clock::now() + timeout;
  HttpResponse response;
  std::string line;
  // Interim answers (100 Continue) are skipped.
  do {
    // Starts afresh so that fields of an interim head do not end up in the final response.
    response = {};
    if (!read_line(line, deadline)) {
      return std::unexpected(last_ == Last::Timeout ? "timed out reading the status line"
                                                    : "connection ended before the status line");
    }
    if (line.size() < 12 || line.compare(0, 5, "HTTP/") != 0) {
      return std::unexpected("bad status line: " + line);
    }
    // In "HTTP/1.1 200 OK" the version and the space fill offsets 0 to 8, so the code is at 9 to
    // 11. The length check above keeps this range inside the line.
    std::from_chars(line.data() + 9, line.data() + 12, response.status);
    for (;;) {
      if (!read_line(line, deadline)) {
        return std::unexpected(std::string("connection ended in the header"));
      }
      if (line.empty()) {
        break;
      }
      auto colon = line.find(':');
      if (colon == std::string::npos) {
        return std::unexpected("bad header line: " + line);
      }
      std::string value = line.substr(colon + 1);
      // For an empty or blank value the search returns npos, and erase(0, npos) leaves an empty
      // string.
      value.erase(0, value.find_first_not_of(" \t"));
      response.headers.emplace_back(lower(line.substr(0, colon)), value);
    }
  } while (skip_interim && response.status >= 100 && response.status < 200);

  // With neither field below, the body runs until the connection closes. Chunked is tested first
  // because Transfer-Encoding overrides Content-Length when both are present.
  framing_ = Framing::UntilClose;
  if (auto te = response.header("transfer-encoding"); te && lower(*te).find("chunked") != std::string::npos) {
    framing_ = Framing::Chunked;
    remaining_ = 0;
  } else if (auto length = response.header("content-length")) {
    framing_ = Framing::Length;
    remaining_ = std::stoull(*length);
  }
  // These statuses have no body, yet a 304 may declare the length of the one it stands for.
  // Keeping that length would make read_chunk() wait for bytes that do not come.
  if (response.status == 204 || response.status == 304) {
    framing_ = Framing::None;
  }
  return response;
}

// Hands out the next body piece: one whole HTTP chunk when chunked, otherwise whatever has
// arrived. Reaching the end sets the framing to None, so further calls return End again.
H1Client::Piece H1Client::read_chunk(TimedChunk& chunk, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  auto failed = [&] {
    return last_ == Last::Timeout ? Piece::Timeout : (last_ == Last::Eof ? Piece::Closed : Piece::Error);
  };
  chunk.data.clear();
  switch (framing_) {
    case Framing::None:
      return Piece::End;
    case Framing::Length:
      if (remaining_ == 0) {
        framing_ = Framing::None;
        return Piece::End;
      }
      // Buffered bytes are used before the socket is read, since the start of a body often arrives
      // together with the head.
      if (in_.empty() && !fill(deadline)) {
        return failed();
      }
      chunk.at = Clock::now();
      // Bytes beyond the body stay buffered for the next response. With `remaining_` 5 and 12
      // bytes buffered, 5 are handed out, 7 stay, and the next call returns End.
      chunk.data = in_.substr(0, std::min<std::uint64_t>(remaining_, in_.size()));
      in_.erase(0, chunk.data.size());
      remaining_ -= chunk.data.size();
      return Piece::Chunk;
    case Framing::UntilClose:
      if (in_.empty() && !fill(deadline)) {
        // Here the close is the regular end of the body; under the other framings it means a
        // truncated one and gives Closed.
        if (last_ == Last::Eof) {
          framing_ = Framing::None;
          return Piece::End;
        }
        return failed();
      }
      chunk.at = Clock::now();
      chunk.data = std::move(in_);
      // A moved-from string has unspecified contents, so it is emptied explicitly.
      in_.clear();
      return Piece::Chunk;
    case Framing::Chunked: {
      std::string line;
      if (!read_line(line, deadline)) {
        return failed();
      }
      std::uint64_t size = 0;
      // The size is hexadecimal and parsing stops at the first other character: "1a;x=y" gives 26,
      // and the chunk extension is ignored.
      auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
      if (ec != std::errc()) {
        return Piece::Error;
      }
      if (size == 0) {
        // Trailer section, then the end.
        do {
          // Trailer fields are dropped. Without any, the empty line follows the "0" line directly
          // and the loop runs once.
          if (!read_line(line, deadline)) {
            return failed();
          }
        } while (!line.empty());
        framing_ = Framing::None;
        return Piece::End;
      }
      // The 2 is the CRLF after the data. For "5\r\nhello\r\n" the size line is already gone, 7
      // bytes are awaited, 5 are handed out and 7 erased.
      while (in_.size() < size + 2) {
        if (!fill(deadline)) {
          return failed();
        }
      }
      // This is when the piece is taken out of the buffer, which can be later than its arrival if
      // it came in together with earlier data.
      chunk.at = Clock::now();
      chunk.data = in_.substr(0, size);
      in_.erase(0, size + 2);
      return Piece::Chunk;
    }
  }
  return Piece::Error;
}

Result<HttpResponse> H1Client::read_response(std::chrono::milliseconds timeout, bool head_request) {
  const auto deadline = Clock::now() + timeout;
  auto response = read_head(timeout);
  if (!response) {
    return response;
  }
  // The answer to HEAD may carry the Content-Length of a body that is not sent, so no body is
  // awaited.
  if (head_request) {
    framing_ = Framing::None;
  }
  for (;;) {
    TimedChunk chunk;
    // Head and body share one timeout. The difference may be negative here; remaining_ms() turns
    // that into 0.
    Piece piece = read_chunk(chunk, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (piece == Piece::Chunk) {
      response->body += chunk.data;
      response->chunks.push_back(std::move(chunk));
      continue;
    }
    // A connection that ends early still returns what arrived, with `complete` false, so tests can
    // inspect a truncated answer. Only a timeout becomes an error.
    response->complete = piece == Piece::End;
    if (piece == Piece::Timeout) {
      return std::unexpected(std::string("timed out reading the body"));
    }
    return response;
  }
}

// Throws away incoming data until the connection ends. An error counts as closed too; only a
// timeout gives false.
bool H1Client::wait_closed(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (fill(deadline)) {
    in_.clear();
  }
  return last_ == Last::Eof || last_ == Last::Error;
}

Result<HttpResponse> h1_request(std::uint16_t port, std::string_view method, std::string_view target,
                                const Fields& headers, std::string_view body, std::chrono::milliseconds timeout) {
  auto client = H1Client::connect(port, timeout);
  if (!client) {
    return std::unexpected(client.error());
  }
  if (!client->send_request(method, target, headers, body)) {
    return std::unexpected(std::string("sending the request failed"));
  }
  return client->read_response(timeout, method == "HEAD");
}

// ---------------------------------------------------------------- HTTP/2

namespace {

// The pointer is the one connect() gave to the nghttp2 session, so an H2Client must keep its
// address while the session lives.
H2Client& client_of(void* user_data) { return *static_cast<H2Client*>(user_data); }

int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
              const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user_data) {
  H2Client::Stream* stream = client_of(user_data).find(frame->hd.stream_id);
  // Other frames that carry fields, such as PUSH_PROMISE, are skipped. Returning 0 tells nghttp2
  // to carry on.
  if (stream == nullptr || frame->hd.type != NGHTTP2_HEADERS) {
    return 0;
  }
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  // A later head overwrites the status, so 103 followed by 200 leaves 200. Regular fields of
  // interim heads and trailers all collect in the same list.
  if (n == ":status") {
    std::from_chars(v.data(), v.data() + v.size(), stream->status);
  } else {
    stream->headers.emplace_back(std::string(n), std::string(v));
  }
  return 0;
}

int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  H2Client& client = client_of(user_data);
  if (frame->hd.type == NGHTTP2_GOAWAY) {
    client.on_goaway(frame->goaway.error_code);
    return 0;
  }
  H2Client::Stream* stream = client.find(frame->hd.stream_id);
  if (stream == nullptr) {
    return 0;
  }
  // nghttp2 calls this after the whole header block, so on_header() has already set the status.
  // The bound of 200 keeps an interim head from satisfying wait_head().
  if (frame->hd.type == NGHTTP2_HEADERS && stream->status >= 200) {
    stream->head_done = true;
  }
  if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    stream->end_stream = true;
  }
  if (frame->hd.type == NGHTTP2_RST_STREAM) {
    stream->error_code = frame->rst_stream.error_code;
  }
  return 0;
}

int on_data_chunk_recv(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                       std::size_t len, void* user_data) {
  if (H2Client::Stream* stream = client_of(user_data).find(stream_id)) {
    // The bytes are copied because nghttp2's buffer is valid only during the callback.
    stream->chunks.push_back({std::string(reinterpret_cast<const char*>(data), len), Clock::now()});
  }
  return 0;
}

int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user_data) {
  if (H2Client::Stream* stream = client_of(user_data).find(stream_id)) {
    stream->closed = true;
    // A clean close reports 0, which must not replace an error code recorded earlier.
    if (error_code != 0) {
      stream->error_code = error_code;
    }
  }
  return 0;
}

// nghttp2 calls this when it can send DATA. With "abcdef" queued and room for 4, the first call
// gives 4 bytes and the second 2. That second call also sets EOF if `upload_end` is set; if not,
// the next call finds nothing and defers the stream until send_data() resumes it.
ssize_t read_upload(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t* data_flags,
                    nghttp2_data_source* source, void*) {
  auto* stream = static_cast<H2Client::Stream*>(source->ptr);
  std::size_t left = stream->upload.size() - stream->upload_offset;
  std::size_t n = std::min(left, length);
  std::memcpy(buf, stream->upload.data() + stream->upload_offset, n);
  stream->upload_offset += n;
  if (stream->upload_offset == stream->upload.size()) {
    stream->upload.clear();
    stream->upload_offset = 0;
    if (stream->upload_end) {
      *data_flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    }
    if (n == 0) {
      return NGHTTP2_ERR_DEFERRED;
    }
  }
  return static_cast<ssize_t>(n);
}

// Only points at the caller's text, which must stay alive until nghttp2_submit_request() copies
// it. The const_cast is there because nghttp2_nv has non-const pointers.
nghttp2_nv nv(std::string_view name, std::string_view value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

HttpResponse H2Client::Stream::response() const {
  HttpResponse r;
  r.status = status;
  r.headers = headers;
  r.chunks = chunks;
  for (const auto& c : chunks) {
    r.body += c.data;
  }
  // Both parts are needed: a reset stream may already have ended with END_STREAM, and a lost
  // connection leaves the error code at 0 without END_STREAM.
  r.complete = end_stream && error_code == 0;
  return r;
}

Result<std::unique_ptr<H2Client>> H2Client::connect(std::uint16_t port, std::chrono::milliseconds timeout) {
  auto fd = connect_loopback(port, timeout);
  if (!fd) {
    return std::unexpected(fd.error());
  }
  // From here on the destructor frees the session and the socket on each early return. The heap
  // object also gives the callbacks a fixed address.
  std::unique_ptr<H2Client> client(new H2Client());
  client->fd_ = *fd;
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
  // Tests send oversized header lists on purpose; nghttp2 would refuse them locally.
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  nghttp2_option_set_max_send_header_block_length(option, 16 * 1024 * 1024);
  int rv = nghttp2_session_client_new2(&client->session_, callbacks, client.get(), option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) {
    return std::unexpected(std::string("nghttp2_session_client_new: ") + nghttp2_strerror(rv));
  }
  // This limits the streams the peer may open, not those opened here. The connection preface needs
  // a SETTINGS frame, so it is queued before any request.
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 1000}};
  nghttp2_submit_settings(client->session_, NGHTTP2_FLAG_NONE, settings, 1);
  if (!client->flush(timeout)) {
    return std::unexpected(std::string("sending the connection preface failed"));
  }
  return client;
}

H2Client::~H2Client() {
  if (session_ != nullptr) {
    nghttp2_session_del(session_);
  }
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

H2Client::Stream* H2Client::find(std::int32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

const H2Client::Stream& H2Client::stream(std::int32_t id) const {
  static const Stream none;
  auto it = streams_.find(id);
  return it == streams_.end() ? none : *it->second;
}

// Shows the peer's SETTINGS only after a later call has read them from the socket; connect() does
// not wait for them.
std::uint32_t H2Client::peer_max_concurrent_streams() const {
  return nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
}

std::int32_t H2Client::submit(std::string_view method, std::string_view path, const Fields& headers,
                              std::string_view body, bool end_stream) {
  std::vector<std::string> lowered;
  // The reserve is required for correctness: `nva` points into these strings, and a reallocation
  // would move short ones and leave the pointers dangling.
  lowered.reserve(headers.size());
  // A ":authority" among the headers replaces the default one.
  std::string_view authority = "localhost";
  for (const auto& [name, value] : headers) {
    if (name == ":authority") {
      authority = value;
    }
  }
  // HTTP/2 requires the pseudo-header fields to come before the regular ones.
  std::vector<nghttp2_nv> nva{nv(":method", method), nv(":scheme", "http"), nv(":authority", authority),
                              nv(":path", path)};
  for (const auto& [name, value] : headers) {
    if (name == ":authority") {
      continue;
    }
    lowered.push_back(lower(name));
    nva.push_back(nv(lowered.back(), value));
  }
  auto stream = std::make_unique<Stream>();
  stream->upload.assign(body);
  stream->upload_end = end_stream;
  nghttp2_data_provider provider{};
  // The raw pointer stays valid when the unique_ptr moves into `streams_`, because the Stream
  // itself does not move.
  provider.source.ptr = stream.get();
  provider.read_callback = read_upload;
  // Without a provider the HEADERS frame itself ends the stream. An empty body with `end_stream`
  // false still needs one, to keep the stream open for send_data().
  const bool has_body = !body.empty() || !end_stream;
  std::int32_t id =
      nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), has_body ? &provider : nullptr, nullptr);
  if (id > 0) {
    stream->id = id;
    streams_[id] = std::move(stream);
    flush(kClientTimeout);
  }
  return id;
}

bool H2Client::send_data(std::int32_t id, std::string_view data, bool end_stream) {
  Stream* stream = find(id);
  if (stream == nullptr) {
    return false;
  }
  stream->upload.append(data);
  stream->upload_end = end_stream;
  // Wakes a stream that read_upload() deferred; without this nghttp2 would not ask for its data
  // again. Bytes held back by flow control are not part of the flush() below and leave later,
  // while io() runs.
  nghttp2_session_resume_data(session_, id);
  return flush(kClientTimeout);
}

void H2Client::reset(std::int32_t id, std::uint32_t error_code) {
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, error_code);
  flush(kClientTimeout);
}

// Does one round: collects nghttp2's output, polls once, then makes at most one send and one
// receive. It returns false when the connection is lost, but true on a plain timeout, which
// pump_until() judges by its own deadline.
bool H2Client::io(Clock::time_point deadline) {
  // Queue what nghttp2 wants to send.
  for (;;) {
    const std::uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n <= 0) {
      break;
    }
    // Copied because the block nghttp2 returns is valid only until the next call on the session.
    out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  if (disconnected_) {
    return false;
  }
  // POLLOUT is asked for only with bytes pending; an idle socket is nearly always writable, and
  // poll() would return at once in a busy loop.
  pollfd p{fd_, static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0};
  int r = ::poll(&p, 1, remaining_ms(deadline));
  if (r <= 0) {
    return r == 0 || errno == EINTR;
  }
  if (p.revents & POLLOUT) {
    ssize_t n = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
    if (n > 0) {
      out_.erase(0, static_cast<std::size_t>(n));
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      disconnected_ = true;
      return false;
    }
  }
  if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
    std::uint8_t buf[64 * 1024];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      // This runs the callbacks above. Replies that nghttp2 queues here, such as a SETTINGS
      // acknowledgement, go out in the next round or flush().
      if (nghttp2_session_mem_recv(session_, buf, static_cast<std::size_t>(n)) < 0) {
        disconnected_ = true;
        return false;
      }
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      disconnected_ = true;
      // Marking the streams closed ends the waits on them; `end_stream` stays as it was, so an
      // unfinished response remains incomplete.
      for (auto& [id, stream] : streams_) {
        stream->closed = true;
      }
      return false;
    }
  }
  return true;
}

bool H2Client::pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // The condition is tested before any I/O, so one that already holds succeeds even with a zero
  // timeout.
  while (!done()) {
    if (Clock::now() >= deadline) {
      return false;
    }
    // The round that loses the connection may also fulfil the condition, for example by closing
    // the streams, hence the second test.
    if (!io(deadline) && !done()) {
      return false;
    }
  }
  return true;
}

bool H2Client::flush(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const std::uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n <= 0) {
      break;
    }
    out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  // Bytes that io() left in `out_` come first, which keeps the frames in order. Nothing is read
  // here, so no incoming frame is handled.
  if (!write_all(fd_, out_, deadline)) {
    return false;
  }
  out_.clear();
  return true;
}

bool H2Client::wait_head(std::int32_t id, std::chrono::milliseconds timeout) {
  // A closed stream ends the wait as well, so `head_done` is checked again afterwards: a reset
  // before the head gives false.
  return pump_until(
             [&] {
               const Stream* s = find(id);
               return s != nullptr && (s->head_done || s->closed);
             },
             timeout) &&
         stream(id).head_done;
}

bool H2Client::wait_closed(std::int32_t id, std::chrono::milliseconds timeout) {
  return pump_until(
      [&] {
        const Stream* s = find(id);
        // An unknown id counts as closed. True does not mean success, since a reset or a lost
        // connection closes the stream too.
        return s == nullptr || s->closed;
      },
      timeout);
}

std::optional<TimedChunk> H2Client::next_chunk(std::int32_t id, std::chrono::milliseconds timeout) {
  Stream* s = find(id);
  if (s == nullptr) {
    return std::nullopt;
  }
  // The result is not needed: pieces that arrived before the close are still handed out one by
  // one. nullopt means a timeout, or a closed stream with nothing left. Taken pieces stay in
  // `chunks` for response().
  pump_until([&] { return s->chunks.size() > s->taken || s->closed; }, timeout);
  if (s->chunks.size() > s->taken) {
    return s->chunks[s->taken++];
  }
  return std::nullopt;
}

bool H2Client::wait_goaway(std::chrono::milliseconds timeout) {
  return pump_until([&] { return goaway_; }, timeout);
}

bool H2Client::wait_disconnected(std::chrono::milliseconds timeout) {
  pump_until([&] { return disconnected_; }, timeout);
  return disconnected_;
}

Result<HttpResponse> h2_request(std::uint16_t port, std::string_view method, std::string_view path,
                                const Fields& headers, std::string_view body, std::chrono::milliseconds timeout) {
  auto client = H2Client::connect(port, timeout);
  if (!client) {
    return std::unexpected(client.error());
  }
  std::int32_t id = (*client)->submit(method, path, headers, body);
  if (id <= 0) {
    return std::unexpected(std::string("submitting the request failed"));
  }
  // An aborted stream passes this test and comes back as a response with `complete` false, so
  // callers must check that field as well as the Result.
  if (!(*client)->wait_closed(id, timeout)) {
    return std::unexpected(std::string("timed out waiting for the response"));
  }
  return (*client)->stream(id).response();
}

}  // namespace wardline::test
