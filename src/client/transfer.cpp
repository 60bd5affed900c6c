#include "client/transfer.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/ascii.hpp"
#include "client/failure.hpp"

namespace wardline::client::detail {

namespace asio = boost::asio;

namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) { return base::ascii_iequals(a, b); }

// RFC 9110 token characters.
bool is_token(std::string_view name) {
  constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::ranges::all_of(name, [&](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kSpecials.find(c) != std::string_view::npos;
  });
}

// A field value may not end the header line early.
bool is_field_value(std::string_view value) {
  return std::ranges::none_of(value, [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

std::string lower(std::string_view text) { return base::ascii_lowered(text); }

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// "scheme://authority" of a URL; the whole text when it has no "://".
std::string_view origin_of(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) {
    return url;
  }
  return url.substr(0, url.find_first_of("/?#", scheme_end + 3));
}

long whole_seconds(std::chrono::milliseconds duration) { return static_cast<long>((duration.count() + 999) / 1000); }

// The list for `fields`, which are valid. The lines live in one text and
// the nodes in one array: two allocations, not two per line. Curl's own
// defaults go unless the fields set them: an empty "Expect:" keeps large
// bodies from waiting for 100-continue, and no encoding is asked for (curl
// still decodes one that a peer applies unasked).
std::shared_ptr<HeaderList> build_header_list(std::vector<std::pair<std::string, std::string>> fields) {
  auto list = std::make_shared<HeaderList>();
  list->fields = std::move(fields);
  const auto has = [&](std::string_view name) {
    return std::ranges::any_of(list->fields,
                               [&](const auto& field) { return equals_ignoring_case(field.first, name); });
  };
  const std::array<std::pair<bool, std::string_view>, 4> removals{{
      {has("expect"), "Expect:"},
      {has("accept"), "Accept:"},
      {has("accept-encoding"), "Accept-Encoding:"},
      {has("content-type"), "Content-Type:"},
  }};
  std::size_t lines = list->fields.size();
  std::size_t text_size = 0;
  for (const auto& [name, value] : list->fields) {
    text_size += name.size() + value.size() + 3;
  }
  for (const auto& [present, line] : removals) {
    if (!present) {
      ++lines;
      text_size += line.size() + 1;
    }
  }
  std::string& text = list->text;
  text.reserve(text_size);
  std::vector<std::size_t> starts;
  starts.reserve(lines);
  for (const auto& [name, value] : list->fields) {
    starts.push_back(text.size());
    text += name;
    // "Name;" is curl's way to send a field with an empty value.
    if (value.empty()) {
      text += ';';
    } else {
      text += ": ";
      text += value;
    }
    text += '\0';
  }
  for (const auto& [present, line] : removals) {
    if (!present) {
      starts.push_back(text.size());
      text += line;
      text += '\0';
    }
  }
  list->nodes.assign(lines, curl_slist{});
  for (std::size_t i = 0; i < lines; ++i) {
    list->nodes[i].data = text.data() + starts[i];
    list->nodes[i].next = i + 1 < lines ? &list->nodes[i + 1] : nullptr;
  }
  return list;
}

}  // namespace

Transfer::Transfer(std::shared_ptr<Multi> multi, ClientRequest request)
    : multi_(std::move(multi)), request_(std::move(request)), wake_(multi_->context()) {
  wake_.expires_at(asio::steady_timer::time_point::max());
}

Transfer::~Transfer() {
  if (added_) {
    multi_->remove(this);
  }
  release_handle();
  if (upload_) {
    upload_->transfer = nullptr;
    upload_->cancel.emit(asio::cancellation_type::terminal);
  }
}

std::expected<void, ClientError> Transfer::start(const Settings& settings) {
  const auto& url = request_.url;
  if (!is_token(request_.method)) {
    return std::unexpected(call_failure(url, false, "invalid request method"));
  }
  header_list_ = multi_->header_list(request_.headers);
  if (header_list_ == nullptr) {
    for (const auto& [name, value] : request_.headers) {
      if (!is_token(name)) {
        return std::unexpected(call_failure(url, false, "invalid header field name"));
      }
      if (!is_field_value(value)) {
        // The value itself may be a secret and never goes into the text.
        return std::unexpected(call_failure(url, false, "invalid value for header field \"" + name + "\""));
      }
    }
    header_list_ = build_header_list(std::move(request_.headers));
    multi_->keep_header_list(header_list_);
  }

  origin_ = origin_of(url);
  bool fresh = false;
  easy_ = multi_->take_easy(request_.streaming, fresh);
  if (easy_ == nullptr) {
    return std::unexpected(call_failure(url, false, "cannot create a transfer handle"));
  }

  CURLcode code = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) {
      code = curl_easy_setopt(easy_, option, value);
    }
  };
  if (fresh) {
    code = configure(settings);
    if (code != CURLE_OK) {
      // Half set up: it must not go back to the spares as a configured handle.
      curl_easy_cleanup(easy_);
      easy_ = nullptr;
      return std::unexpected(curl_failure(code, {}, {}, url));
    }
  }
  if (CURLU* parsed = multi_->parsed_url(url)) {
    set(CURLOPT_CURLU, parsed);
  } else {
    set(CURLOPT_CURLU, static_cast<CURLU*>(nullptr));
    set(CURLOPT_URL, url.c_str());
  }
  const std::string_view method = request_.method;
  if (request_.body_source) {
    upload_ = std::make_shared<Upload>();
    upload_->source = std::move(request_.body_source);
    upload_->transfer = this;
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
    set(CURLOPT_POSTFIELDSIZE_LARGE,
        request_.body_length ? static_cast<curl_off_t>(*request_.body_length) : static_cast<curl_off_t>(-1));
    set(CURLOPT_READFUNCTION, &Transfer::on_read);
    set(CURLOPT_READDATA, this);
  } else if (method == "POST" || (method != "GET" && method != "HEAD" && !request_.body.empty())) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body.size()));
    set(CURLOPT_POSTFIELDS, request_.body.data());
  } else if (method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }
  if (method != "POST" && method != "GET" && method != "HEAD") {
    set(CURLOPT_CUSTOMREQUEST, request_.method.c_str());
  }
  set(CURLOPT_HTTPHEADER, header_list_->head());
  set(CURLOPT_ERRORBUFFER, error_buffer_.data());
  set(CURLOPT_PRIVATE, reinterpret_cast<char*>(this));
  set(CURLOPT_HEADERDATA, this);
  set(CURLOPT_WRITEDATA, this);
  set(CURLOPT_PREREQDATA, this);
  set(CURLOPT_OPENSOCKETDATA, this);
  // A body read as it comes cannot be sent a second time, which curl would
  // need when a pooled connection turns out closed: it gets a new one.
  set(CURLOPT_FRESH_CONNECT, (upload_ || !multi_->may_have_idle(origin_)) ? 1L : 0L);
  if (code != CURLE_OK) {
    return std::unexpected(curl_failure(code, {}, {}, url));
  }

  if (CURLMcode added = multi_->add(this); added != CURLM_OK) {
    return std::unexpected(call_failure(url, false, curl_multi_strerror(added)));
  }
  added_ = true;
  std::vector<std::pair<std::string, std::string>>().swap(request_.headers);
  return {};
}

// The options every call of one client shares. A handle keeps them from one
// call to the next and its pool serves one client, so they are set once.
CURLcode Transfer::configure(const Settings& settings) {
  const auto& options = settings.options;
  CURLcode code = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) {
      code = curl_easy_setopt(easy_, option, value);
    }
  };
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  if (options.idle_connection_timeout.count() > 0) {
    set(CURLOPT_MAXAGE_CONN, whole_seconds(options.idle_connection_timeout));
  }
  if (options.tcp_keepalive.count() > 0) {
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    set(CURLOPT_TCP_KEEPIDLE, whole_seconds(options.tcp_keepalive));
    set(CURLOPT_TCP_KEEPINTVL, whole_seconds(options.tcp_keepalive));
  }
  set(CURLOPT_TCP_NODELAY, 1L);
  // curl's smallest receive buffer for an event stream (its pieces are small
  // and thousands may be open), its usual one for a whole answer. Only a
  // handle that has made no call yet takes a new size.
  set(CURLOPT_BUFFERSIZE, request_.streaming ? 1024L : static_cast<long>(CURL_MAX_WRITE_SIZE));
  set(CURLOPT_FOLLOWLOCATION, 0L);
  // A body arrives decoded whatever content-encoding the peer applied
  // (gzip, deflate, br, zstd); one curl cannot decode fails as a decoding
  // error. Passed on as received, the bytes would reach clients and the
  // usage scan without their encoding.
  set(CURLOPT_ACCEPT_ENCODING, "");
  set(CURLOPT_HTTP_CONTENT_DECODING, 1L);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (settings.ca_file) {
    set(CURLOPT_CAINFO, settings.ca_file->c_str());
    set(CURLOPT_PROXY_CAINFO, settings.ca_file->c_str());
  }
  if (settings.ca_dir) {
    set(CURLOPT_CAPATH, settings.ca_dir->c_str());
    set(CURLOPT_PROXY_CAPATH, settings.ca_dir->c_str());
  }
  set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  set(CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  set(CURLOPT_PREREQFUNCTION, &Transfer::on_prereq);
  set(CURLOPT_OPENSOCKETFUNCTION, &Multi::open_socket);
  set(CURLOPT_CLOSESOCKETFUNCTION, &Multi::close_socket);
  set(CURLOPT_CLOSESOCKETDATA, multi_.get());
  return code;
}

asio::awaitable<bool> Transfer::wait(asio::steady_timer::time_point deadline) {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    co_return false;
  }
  waiting_ = true;
  boost::system::error_code ec;
  wake_.expires_at(deadline);
  co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // The body's reader waits on the same timer without a deadline.
  wake_.expires_at(asio::steady_timer::time_point::max());
  waiting_ = false;
  state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() == asio::cancellation_type::none;
}

asio::awaitable<std::expected<std::optional<std::string>, ClientError>> Transfer::next_chunk() {
  for (;;) {
    if (has_data()) {
      co_return take_data();
    }
    if (done_) {
      if (failure_) {
        co_return std::unexpected(*failure_);
      }
      co_return std::nullopt;
    }
    // As in wait().
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() == asio::cancellation_type::none) {
      waiting_ = true;
      boost::system::error_code ec;
      co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      waiting_ = false;
      state = co_await asio::this_coro::cancellation_state;
    }
    if (state.cancelled() != asio::cancellation_type::none) {
      abort("the call was cancelled");
      co_return std::unexpected(*failure_);
    }
  }
}

void Transfer::notify() {
  if (waiting_) {
    // Completes the wait from a posted handler, never inside curl's callback.
    wake_.cancel();
  }
}

void Transfer::abort(std::string cause) { abort(call_failure(request_.url, head_received_, std::move(cause))); }

void Transfer::abort(ClientError failure) {
  if (done_) {
    // The transfer may have ended well just as its caller was cancelled: the
    // caller still reports the cancellation, so it needs a failure to show.
    if (!failure_) {
      failure_ = std::move(failure);
    }
    return;
  }
  if (added_) {
    multi_->remove(this);
    added_ = false;
  }
  failure_ = std::move(failure);
  done_ = true;
  release_handle();
  notify();
}

void Transfer::finish(CURLcode code) {
  added_ = false;
  if (code == CURLE_OK && !head_received_) {
    head_complete();
  }
  if (code != CURLE_OK) {
    long os_errno = 0;
    curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &os_errno);
    failure_ = curl_failure(code, error_buffer_.data(), Phase{connected_, head_received_, os_errno}, request_.url);
  }
  done_ = true;
  release_handle();
  notify();
}

void Transfer::release_handle() {
  if (easy_ != nullptr) {
    if (request_.method == "POST" && !upload_) {
      multi_->recycle(easy_, request_.streaming);
    } else {
      // Spares are set up for POSTs; the pool keeps the connection either way.
      curl_easy_cleanup(easy_);
    }
    easy_ = nullptr;
  }
  request_.body = std::string();
}

std::string Transfer::take_data() {
  std::string out = std::move(data_);
  data_ = std::string();
  if (paused_ && easy_ != nullptr) {
    // Runs from the reader's coroutine, not from a curl callback: curl hands
    // the held-back bytes over again right here.
    paused_ = false;
    curl_easy_pause(easy_, send_paused_ ? CURLPAUSE_SEND : CURLPAUSE_CONT);
  }
  return out;
}

void Transfer::head_complete() {
  // The body is handed on decoded: the fields describing its encoded form
  // would mislabel it.
  const bool encoded = std::ranges::any_of(headers_, [](const auto& field) {
    return field.first == "content-encoding" && !equals_ignoring_case(field.second, "identity");
  });
  if (encoded) {
    std::erase_if(headers_, [](const auto& field) {
      return field.first == "content-encoding" || field.first == "content-length";
    });
  }
  long code = 0;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
  status_ = code > 0 ? static_cast<unsigned>(code) : 0;
  head_received_ = true;
  // A request sent whole is not needed while a long answer streams; one
  // still being sent (a peer may answer early) stays until the end.
  curl_off_t sent = 0;
  if (curl_easy_getinfo(easy_, CURLINFO_SIZE_UPLOAD_T, &sent) == CURLE_OK && sent >= 0 &&
      static_cast<std::size_t>(sent) >= request_.body.size()) {
    request_.body = std::string();
  }
  notify();
}

void Transfer::header_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  if (line.starts_with("HTTP/")) {
    // A new response head (an interim 1xx one came before).
    headers_.clear();
    return;
  }
  if (line.empty()) {
    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) {
      head_complete();
    } else {
      headers_.clear();
    }
    return;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !headers_.empty()) {
    // Obsolete line folding continues the previous value.
    auto& value = headers_.back().second;
    value += ' ';
    value += trim(line);
    return;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) {
    return;
  }
  headers_.emplace_back(lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
}

std::size_t Transfer::on_header(char* data, std::size_t size, std::size_t count, void* self_ptr) {
  auto* self = static_cast<Transfer*>(self_ptr);
  std::size_t length = size * count;
  // Lines after the head are trailers, which nobody reads.
  if (!self->head_received_) {
    self->header_line(std::string_view(data, length));
  }
  return length;
}

std::size_t Transfer::on_write(char* data, std::size_t size, std::size_t count, void* self_ptr) {
  auto* self = static_cast<Transfer*>(self_ptr);
  std::size_t length = size * count;
  if (!self->head_received_) {
    self->head_complete();
  }
  if (!self->data_.empty() && self->data_.size() + length > kChunkLimit) {
    // The reader has not taken what it has; curl keeps these bytes and stops
    // reading the socket until take_data() resumes it.
    self->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  self->data_.append(data, length);
  self->notify();
  return length;
}

std::size_t Transfer::on_read(char* buffer, std::size_t size, std::size_t count, void* self_ptr) {
  auto* self = static_cast<Transfer*>(self_ptr);
  Upload& upload = *self->upload_;
  if (upload.offset < upload.piece.size()) {
    const std::size_t n = std::min(size * count, upload.piece.size() - upload.offset);
    std::memcpy(buffer, upload.piece.data() + upload.offset, n);
    upload.offset += n;
    if (upload.offset == upload.piece.size()) {
      upload.piece = std::string();
      upload.offset = 0;
      self->fetch_piece();  // ahead of curl's next call
    }
    return n;
  }
  if (upload.ended) {
    return 0;
  }
  if (upload.failure) {
    return CURL_READFUNC_ABORT;
  }
  self->fetch_piece();
  self->send_paused_ = true;
  return CURL_READFUNC_PAUSE;
}

void Transfer::fetch_piece() {
  Upload& upload = *upload_;
  if (upload.fetching || upload.ended || upload.failure) {
    return;
  }
  upload.fetching = true;
  asio::co_spawn(multi_->context(), fetch(upload_), asio::bind_cancellation_slot(upload.cancel.slot(), asio::detached));
}

asio::awaitable<void> Transfer::fetch(std::shared_ptr<Upload> upload) {
  // co_spawn may start this coroutine inside curl's read callback: the piece
  // is asked for once that callback has returned.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  std::expected<std::optional<std::string>, std::string> piece = std::unexpected(std::string("cancelled"));
  try {
    piece = co_await upload->source->next();
  } catch (const std::exception& e) {
    piece = std::unexpected(std::string(e.what()));
  }
  upload->fetching = false;
  Transfer* self = upload->transfer;
  if (self == nullptr) {
    co_return;  // the call is over
  }
  if (!piece) {
    upload->failure = std::move(piece.error());
  } else if (!*piece) {
    upload->ended = true;
  } else {
    upload->piece = std::move(**piece);
    upload->offset = 0;
    if (upload->piece.empty()) {
      self->fetch_piece();
      co_return;
    }
  }
  self->resume_send();
}

void Transfer::resume_send() {
  if (!send_paused_ || easy_ == nullptr) {
    return;
  }
  send_paused_ = false;
  // Keeps the receiving side as it is: paused while the reader holds bytes.
  curl_easy_pause(easy_, paused_ ? CURLPAUSE_RECV : CURLPAUSE_CONT);
}

int Transfer::on_prereq(void* self, char*, char*, int, int) {
  static_cast<Transfer*>(self)->connected_ = true;
  return CURL_PREREQFUNC_OK;
}

}  // namespace wardline::client::detail
