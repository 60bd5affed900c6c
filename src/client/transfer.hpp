#pragma once

#include <array>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include "client/client.hpp"
#include "client/curl_multi.hpp"

namespace wardline::client::detail {

// What every call of one client shares.
struct Settings {
  ClientOptions options;
  std::optional<std::string> ca_file;  // SSL_CERT_FILE when `create` ran
  std::optional<std::string> ca_dir;   // SSL_CERT_DIR when `create` ran
};

// One call: its easy handle, the request it sends, the response head, and the
// body bytes that arrived and were not yet taken. At most about one chunk is
// kept: while bytes wait to be taken, further bytes pause the transfer and
// curl delivers them again after `take_data()`.
//
// Lives on its Multi's io_context thread. Its owner (the `post` coroutine,
// then the response body) is the only one who waits on it.
class Transfer {
 public:
  // Bytes kept before the transfer pauses, as much as curl hands over at once.
  static constexpr std::size_t kChunkLimit = CURL_MAX_WRITE_SIZE;

  Transfer(std::shared_ptr<Multi> multi, ClientRequest request);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Sets the handle up and hands it to the multi handle.
  std::expected<void, ClientError> start(const Settings& settings);

  // Waits until something happened (head, bytes, end) or `deadline` passed.
  // False when the awaiting coroutine was cancelled.
  boost::asio::awaitable<bool> wait(
      boost::asio::steady_timer::time_point deadline = boost::asio::steady_timer::time_point::max());
  // The next piece of the body once the head is in: bytes, std::nullopt at
  // the end, or the failure (a cancelled wait aborts the transfer). A
  // stream's reader spends most of its life suspended here, so it waits in
  // this one coroutine frame instead of nesting wait() inside.
  boost::asio::awaitable<std::expected<std::optional<std::string>, ClientError>> next_chunk();
  // Ends an unfinished transfer now with a failure of `cause`.
  void abort(std::string cause);
  // Ends an unfinished transfer now with `failure`.
  void abort(ClientError failure);
  // The multi handle reports the end of the transfer.
  void finish(CURLcode code);

  bool head_received() const { return head_received_; }
  // A connection was ready and the request went out on it.
  bool connected() const { return connected_; }
  const std::string& url() const { return request_.url; }
  bool done() const { return done_; }
  bool has_data() const { return !data_.empty(); }
  // The bytes that arrived since the last call; resumes a paused transfer.
  std::string take_data();
  // The failure of a done transfer, if it failed.
  const std::optional<ClientError>& failure() const { return failure_; }

  unsigned status() const { return status_; }
  std::vector<std::pair<std::string, std::string>> take_headers() { return std::move(headers_); }

  CURL* easy() const { return easy_; }
  Multi& multi() const { return *multi_; }
  // "scheme://authority" of the request's URL (a view into it): the
  // connections it may reuse.
  std::string_view origin() const { return origin_; }

 private:
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* self);
  static int on_prereq(void* self, char* primary_ip, char* local_ip, int primary_port, int local_port);
  static std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* self);

  // A body sent from a RequestBodySource: the piece being sent, and the
  // coroutine that fetches the next one. Shared with that coroutine, which
  // may outlive the transfer by a moment.
  struct Upload {
    std::shared_ptr<RequestBodySource> source;
    Transfer* transfer = nullptr;  // null once the transfer is gone
    std::string piece;
    std::size_t offset = 0;
    bool fetching = false;
    bool ended = false;
    std::optional<std::string> failure;
    boost::asio::cancellation_signal cancel;
  };
  void fetch_piece();
  static boost::asio::awaitable<void> fetch(std::shared_ptr<Upload> upload);
  void resume_send();

  CURLcode configure(const Settings& settings);
  void header_line(std::string_view line);
  void head_complete();
  void notify();
  void release_handle();

  std::shared_ptr<Multi> multi_;
  ClientRequest request_;
  std::string_view origin_;
  CURL* easy_ = nullptr;
  std::shared_ptr<HeaderList> header_list_;
  std::array<char, CURL_ERROR_SIZE> error_buffer_{};
  boost::asio::steady_timer wake_;
  bool waiting_ = false;

  bool added_ = false;
  bool connected_ = false;
  bool head_received_ = false;
  bool done_ = false;
  bool paused_ = false;
  bool send_paused_ = false;
  std::shared_ptr<Upload> upload_;
  std::optional<ClientError> failure_;

  unsigned status_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string data_;
};

}  // namespace wardline::client::detail
