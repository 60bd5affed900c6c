#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace wardline::client::detail {

class Transfer;
class ClientService;

// A request's extra header fields as curl's list: the lines in one text, the
// nodes in one array. Built once and shared by every call that sends the same
// fields (in practice every call of one client to one upstream); curl only
// reads it.
struct HeaderList {
  std::vector<std::pair<std::string, std::string>> fields;
  std::string text;
  std::vector<curl_slist> nodes;

  curl_slist* head() { return nodes.empty() ? nullptr : nodes.data(); }
};

// One libcurl multi handle, that is one pool of connections, driven by an
// io_context: Asio opens the sockets for curl, waits on them and runs curl's
// timer, and every call into curl happens from a handler of that io_context,
// never from inside one of curl's own callbacks.
class Multi : public std::enable_shared_from_this<Multi> {
 public:
  // Null when libcurl cannot make a multi handle.
  static std::shared_ptr<Multi> create(boost::asio::io_context& context, ClientService* service);

  Multi(boost::asio::io_context& context, ClientService* service);
  ~Multi();
  Multi(const Multi&) = delete;
  Multi& operator=(const Multi&) = delete;

  boost::asio::io_context& context() { return context_; }

  // Easy handles, reused from a few spares.
  // A handle from the spares, or a new one (`fresh`) that has none of the
  // client's options set yet.
  // Handles of streaming calls are kept apart: curl fixes a handle's receive
  // buffer size once the handle has made a call.
  CURL* take_easy(bool streaming, bool& fresh);
  void recycle(CURL* easy, bool streaming);

  // True when a connection to `origin` ("scheme://authority") may be idle
  // in the pool. A transfer that starts while none can be asks curl for a
  // new connection at once instead of letting it look through the pool:
  // curl walks every connection to the host, busy ones included, on each
  // start, which with thousands of open streams costs more than the rest of
  // the call together.
  bool may_have_idle(std::string_view origin) const;

  // The URL parsed once for this pool (curl reads a handle set with
  // CURLOPT_CURLU instead of parsing the text on every call); null when the
  // text does not parse, or when too many URLs are held already: the caller
  // then hands curl the text.
  CURLU* parsed_url(const std::string& url);

  // The list built before for exactly these fields, or null.
  std::shared_ptr<HeaderList> header_list(const std::vector<std::pair<std::string, std::string>>& fields) const;
  // Keeps a newly built list for later calls, up to a few per pool.
  void keep_header_list(std::shared_ptr<HeaderList> list);

  CURLMcode add(Transfer* transfer);
  // Takes an unfinished transfer out now; curl closes or keeps its connection.
  void remove(Transfer* transfer);

  // Ends every transfer and closes every connection; the io_context is going
  // away. Later calls find a husk that refuses work.
  void shut_down();
  void detach_service() { service_ = nullptr; }

  // Socket callbacks set on every easy handle. Opening is asked for by a
  // transfer (client data: the Transfer); closing may come long after that
  // transfer ended (client data: the Multi).
  static curl_socket_t open_socket(void* transfer, curlsocktype purpose, struct curl_sockaddr* address);
  static int close_socket(void* self, curl_socket_t fd);

 private:
  struct Socket;
  // Connections open to one origin and transfers running to it. Every
  // running transfer holds a connection of its own (nothing is multiplexed),
  // so open > busy means one may be idle.
  struct Origin {
    std::size_t open = 0;
    std::size_t busy = 0;
  };

  void release(Origin* origin, bool socket);

  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* self, void* socket_data);
  static int on_timer(CURLM* multi, long timeout_ms, void* self);

  void watch(curl_socket_t fd, int what);
  void arm(const std::shared_ptr<Socket>& socket, bool read);
  void schedule(long timeout_ms);
  void arm_timer(std::chrono::steady_clock::time_point at);
  void act(curl_socket_t fd, int events);
  void drain();

  boost::asio::io_context& context_;
  ClientService* service_;
  CURLM* handle_ = nullptr;
  bool closing_ = false;
  using Clock = std::chrono::steady_clock;
  boost::asio::steady_timer timer_;
  std::optional<Clock::time_point> deadline_;  // curl's, when it asked for one
  std::optional<Clock::time_point> armed_at_;  // the timer's, while it waits
  bool kick_posted_ = false;
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
  std::unordered_map<Transfer*, Origin*> active_;
  // Nodes of an unordered_map stay put: sockets and transfers point at them.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, Origin, TextHash, std::equal_to<>> origins_;
  struct UrlHandleFree {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
  };
  std::unordered_map<std::string, std::unique_ptr<CURLU, UrlHandleFree>> parsed_urls_;
  std::vector<std::shared_ptr<HeaderList>> header_lists_;
  std::vector<CURL*> spare_;  // for whole answers
  std::vector<CURL*> spare_streaming_;
};

// What a client keeps to find an io_context that holds one of its pools: the
// service clears `service` when the io_context shuts down.
struct Anchor {
  boost::asio::io_context::executor_type executor;
  ClientService* service;
};

// Per io_context: the pools of every client that called from it, keyed by
// client. Used only from the io_context's thread, and by its shutdown.
class ClientService final : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit ClientService(boost::asio::io_context& context);
  ~ClientService() override;

  // The pool of `client` on this io_context, made on first use (then
  // `created` is set). Null when libcurl cannot make one.
  std::shared_ptr<Multi> pool(std::uint64_t client, bool& created);
  // The client went away: its pool closes once its last transfer ended.
  void drop(std::uint64_t client);
  void forget(Multi* multi) { live_.erase(multi); }

  std::weak_ptr<Anchor> anchor() const { return anchor_; }

 private:
  void shutdown() override;

  boost::asio::io_context& context_;
  std::shared_ptr<Anchor> anchor_;
  std::unordered_map<std::uint64_t, std::shared_ptr<Multi>> pools_;
  std::unordered_set<Multi*> live_;  // pools_ and those a transfer still holds
};

}  // namespace wardline::client::detail
