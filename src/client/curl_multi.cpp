#include "client/curl_multi.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>

#include "client/transfer.hpp"

namespace wardline::client::detail {

namespace asio = boost::asio;

namespace {

// Spare easy handles kept per pool; enough for the calls one worker makes in
// a burst.
constexpr std::size_t kSpareHandles = 32;
// URLs parsed once per pool: a few per upstream at most; a client that
// calls ever new URLs has the rest parsed by curl call by call.
constexpr std::size_t kParsedUrls = 64;
// Header lists kept per pool: one per upstream and client credentials in
// practice; calls with ever new fields build their own.
constexpr std::size_t kHeaderLists = 16;

}  // namespace

// A descriptor curl asked us to watch: one it opened through us (owned, and
// closed through us), or one it made itself, such as the threaded resolver's
// wake-up pipe. The latter is watched through a duplicate of our own, so that
// neither side can close or unregister the other's descriptor.
struct Multi::Socket {
  curl_socket_t fd = CURL_SOCKET_BAD;
  std::optional<asio::ip::tcp::socket> owned;
  std::optional<asio::posix::stream_descriptor> watched;
  int want = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
  bool reading = false;
  bool writing = false;
  bool closed = false;       // no handler may touch the Multi any more through it
  Origin* origin = nullptr;  // of a connection curl opened through us
};

std::shared_ptr<Multi> Multi::create(asio::io_context& context, ClientService* service) {
  auto multi = std::make_shared<Multi>(context, service);
  if (multi->handle_ == nullptr) {
    return nullptr;
  }
  return multi;
}

Multi::Multi(asio::io_context& context, ClientService* service)
    : context_(context), service_(service), timer_(context) {
  handle_ = curl_multi_init();
  if (handle_ == nullptr) {
    return;
  }
  curl_multi_setopt(handle_, CURLMOPT_SOCKETFUNCTION, &Multi::on_socket);
  curl_multi_setopt(handle_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(handle_, CURLMOPT_TIMERFUNCTION, &Multi::on_timer);
  curl_multi_setopt(handle_, CURLMOPT_TIMERDATA, this);
  // One transfer per connection, also over HTTP/2: a paused stream stops
  // curl from reading its connection, which would stall every other stream
  // multiplexed on it behind one slow reader.
  curl_multi_setopt(handle_, CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
  // Keep idle connections for reuse beyond curl's default of four per
  // transfer in progress, which closes most of them after a burst; idle ones
  // still close after the idle limit.
  curl_multi_setopt(handle_, CURLMOPT_MAXCONNECTS, 512L);
}

Multi::~Multi() {
  shut_down();
  if (service_ != nullptr) {
    service_->forget(this);
  }
}

CURL* Multi::take_easy(bool streaming, bool& fresh) {
  auto& spares = streaming ? spare_streaming_ : spare_;
  fresh = spares.empty();
  if (!fresh) {
    CURL* easy = spares.back();
    spares.pop_back();
    return easy;
  }
  return curl_easy_init();
}

void Multi::recycle(CURL* easy, bool streaming) {
  auto& spares = streaming ? spare_streaming_ : spare_;
  if (handle_ != nullptr && !closing_ && spares.size() < kSpareHandles) {
    // A spare keeps the client's options for its next call but nothing that
    // points into the call that just ended.
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, nullptr);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, nullptr);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, nullptr);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, nullptr);
    spares.push_back(easy);
    return;
  }
  curl_easy_cleanup(easy);
}

CURLU* Multi::parsed_url(const std::string& url) {
  if (auto it = parsed_urls_.find(url); it != parsed_urls_.end()) {
    return it->second.get();
  }
  if (parsed_urls_.size() >= kParsedUrls) {
    return nullptr;
  }
  std::unique_ptr<CURLU, UrlHandleFree> handle(curl_url());
  // The flags curl itself parses a CURLOPT_URL text with.
  if (handle == nullptr || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(),
                                        CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return nullptr;
  }
  return parsed_urls_.emplace(url, std::move(handle)).first->second.get();
}

std::shared_ptr<HeaderList> Multi::header_list(const std::vector<std::pair<std::string, std::string>>& fields) const {
  for (const auto& list : header_lists_) {
    if (list->fields == fields) {
      return list;
    }
  }
  return nullptr;
}

void Multi::keep_header_list(std::shared_ptr<HeaderList> list) {
  if (header_lists_.size() < kHeaderLists) {
    header_lists_.push_back(std::move(list));
  }
}

bool Multi::may_have_idle(std::string_view origin) const {
  auto it = origins_.find(origin);
  return it != origins_.end() && it->second.open > it->second.busy;
}

CURLMcode Multi::add(Transfer* transfer) {
  if (handle_ == nullptr || closing_) {
    return CURLM_BAD_HANDLE;
  }
  auto found = origins_.find(transfer->origin());
  if (found == origins_.end()) {
    found = origins_.emplace(std::string(transfer->origin()), Origin{}).first;
  }
  Origin* origin = &found->second;
  CURLMcode code = curl_multi_add_handle(handle_, transfer->easy());
  if (code == CURLM_OK) {
    ++origin->busy;
    active_.emplace(transfer, origin);
  } else {
    release(origin, false);
  }
  return code;
}

void Multi::remove(Transfer* transfer) {
  auto it = active_.find(transfer);
  if (it == active_.end()) {
    return;
  }
  Origin* origin = it->second;
  active_.erase(it);
  if (handle_ != nullptr) {
    curl_multi_remove_handle(handle_, transfer->easy());
  }
  --origin->busy;
  release(origin, false);
}

void Multi::release(Origin* origin, bool socket) {
  if (socket) {
    --origin->open;
  }
  if (origin->open == 0 && origin->busy == 0) {
    std::erase_if(origins_, [origin](const auto& entry) { return &entry.second == origin; });
  }
}

void Multi::shut_down() {
  if (handle_ == nullptr) {
    return;
  }
  closing_ = true;
  std::vector<Transfer*> transfers;
  transfers.reserve(active_.size());
  for (const auto& [transfer, origin] : active_) {
    transfers.push_back(transfer);
  }
  for (Transfer* transfer : transfers) {
    transfer->abort("the client's event loop stopped");
  }
  for (auto* spares : {&spare_, &spare_streaming_}) {
    for (CURL* easy : *spares) {
      curl_easy_cleanup(easy);
    }
    spares->clear();
  }
  // Closes the pooled connections through close_socket, so the socket table
  // must still be there.
  curl_multi_cleanup(handle_);
  handle_ = nullptr;
  for (auto& [fd, socket] : sockets_) {
    socket->closed = true;
    boost::system::error_code ignored;
    if (socket->owned) {
      socket->owned->close(ignored);
    } else if (socket->watched) {
      socket->watched->close(ignored);
    }
  }
  sockets_.clear();
  timer_.cancel();
}

curl_socket_t Multi::open_socket(void* transfer_ptr, curlsocktype purpose, struct curl_sockaddr* address) {
  auto* transfer = static_cast<Transfer*>(transfer_ptr);
  if (transfer == nullptr) {
    return CURL_SOCKET_BAD;
  }
  Multi* self = &transfer->multi();
  if (self->closing_ || purpose != CURLSOCKTYPE_IPCXN || address->socktype != SOCK_STREAM ||
      (address->family != AF_INET && address->family != AF_INET6)) {
    return CURL_SOCKET_BAD;
  }
  // Closed on exec from the start; curl itself turns off Nagle's algorithm
  // (CURLOPT_TCP_NODELAY) and makes the socket non-blocking.
  const int fd = ::socket(address->family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    return CURL_SOCKET_BAD;
  }
  auto socket = std::make_shared<Socket>();
  boost::system::error_code ec;
  socket->owned.emplace(self->context_);
  socket->owned->assign(address->family == AF_INET ? asio::ip::tcp::v4() : asio::ip::tcp::v6(), fd, ec);
  if (ec) {
    ::close(fd);
    return CURL_SOCKET_BAD;
  }
  socket->fd = fd;
  // Counted for the transfer's origin; a socket of a transfer the pool does
  // not know as running (none is expected) is simply not counted.
  if (const auto running = self->active_.find(transfer); running != self->active_.end()) {
    socket->origin = running->second;
    ++socket->origin->open;
  }
  self->sockets_[socket->fd] = socket;
  return socket->fd;
}

int Multi::close_socket(void* self_ptr, curl_socket_t fd) {
  auto* self = static_cast<Multi*>(self_ptr);
  auto it = self->sockets_.find(fd);
  if (it == self->sockets_.end() || !it->second->owned) {
    return ::close(fd);
  }
  auto socket = std::move(it->second);
  self->sockets_.erase(it);
  socket->closed = true;
  if (socket->origin != nullptr) {
    self->release(std::exchange(socket->origin, nullptr), true);
  }
  boost::system::error_code ec;
  socket->owned->close(ec);
  return ec ? -1 : 0;
}

int Multi::on_socket(CURL*, curl_socket_t fd, int what, void* self, void*) {
  static_cast<Multi*>(self)->watch(fd, what);
  return 0;
}

int Multi::on_timer(CURLM*, long timeout_ms, void* self) {
  static_cast<Multi*>(self)->schedule(timeout_ms);
  return 0;
}

void Multi::watch(curl_socket_t fd, int what) {
  auto it = sockets_.find(fd);
  if (what == CURL_POLL_REMOVE) {
    if (it == sockets_.end()) {
      return;
    }
    it->second->want = 0;
    if (it->second->watched) {
      // Curl closes its own descriptor right after.
      auto socket = std::move(it->second);
      sockets_.erase(it);
      socket->closed = true;
      boost::system::error_code ignored;
      socket->watched->close(ignored);
    }
    return;
  }
  if (closing_) {
    return;
  }
  std::shared_ptr<Socket> socket;
  if (it != sockets_.end()) {
    socket = it->second;
  } else {
    socket = std::make_shared<Socket>();
    socket->fd = fd;
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
      return;
    }
    boost::system::error_code ec;
    socket->watched.emplace(context_);
    socket->watched->assign(copy, ec);
    if (ec) {
      ::close(copy);
      return;
    }
    sockets_[fd] = socket;
  }
  socket->want = what;
  if ((what & CURL_POLL_IN) != 0 && !socket->reading) {
    arm(socket, true);
  }
  if ((what & CURL_POLL_OUT) != 0 && !socket->writing) {
    arm(socket, false);
  }
}

void Multi::arm(const std::shared_ptr<Socket>& socket, bool read) {
  (read ? socket->reading : socket->writing) = true;
  // The Multi closes every socket before it goes, so a socket that is not
  // closed proves the Multi is alive.
  auto handler = [this, socket, read](boost::system::error_code ec) {
    (read ? socket->reading : socket->writing) = false;
    if (socket->closed || ec == asio::error::operation_aborted) {
      return;
    }
    int bit = read ? CURL_POLL_IN : CURL_POLL_OUT;
    if ((socket->want & bit) == 0) {
      return;
    }
    act(socket->fd, ec ? CURL_CSELECT_ERR : (read ? CURL_CSELECT_IN : CURL_CSELECT_OUT));
    if (!socket->closed && (socket->want & bit) != 0 && !(read ? socket->reading : socket->writing)) {
      arm(socket, read);
    }
  };
  auto type = read ? asio::socket_base::wait_read : asio::socket_base::wait_write;
  if (socket->owned) {
    socket->owned->async_wait(type, std::move(handler));
  } else {
    socket->watched->async_wait(type == asio::socket_base::wait_read ? asio::posix::descriptor_base::wait_read
                                                                     : asio::posix::descriptor_base::wait_write,
                                std::move(handler));
  }
}

void Multi::schedule(long timeout_ms) {
  if (closing_) {
    return;
  }
  if (timeout_ms < 0) {
    deadline_.reset();
    return;
  }
  if (timeout_ms == 0) {
    // "As soon as possible": curl must not be called back from inside its
    // own callback, so the action runs from a posted handler.
    deadline_.reset();
    if (!kick_posted_) {
      kick_posted_ = true;
      asio::post(context_, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
          self->kick_posted_ = false;
          self->act(CURL_SOCKET_TIMEOUT, 0);
        }
      });
    }
    return;
  }
  deadline_ = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // A timer that fires too early is re-armed then, so a later deadline needs
  // no system call now; curl moves its deadline several times per transfer.
  if (!armed_at_ || *deadline_ < *armed_at_) {
    arm_timer(*deadline_);
  }
}

void Multi::arm_timer(Clock::time_point at) {
  armed_at_ = at;
  timer_.expires_at(at);
  timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (ec == asio::error::operation_aborted) {
      return;
    }
    auto self = weak.lock();
    if (self == nullptr) {
      return;
    }
    self->armed_at_.reset();
    if (!self->deadline_) {
      return;
    }
    if (Clock::now() < *self->deadline_) {
      self->arm_timer(*self->deadline_);
      return;
    }
    self->deadline_.reset();
    self->act(CURL_SOCKET_TIMEOUT, 0);
  });
}

void Multi::act(curl_socket_t fd, int events) {
  if (handle_ == nullptr || closing_) {
    return;
  }
  int running = 0;
  curl_multi_socket_action(handle_, fd, events, &running);
  drain();
}

void Multi::drain() {
  int queued = 0;
  while (handle_ != nullptr) {
    CURLMsg* message = curl_multi_info_read(handle_, &queued);
    if (message == nullptr) {
      break;
    }
    if (message->msg != CURLMSG_DONE) {
      continue;
    }
    CURL* easy = message->easy_handle;
    CURLcode code = message->data.result;
    char* owner = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &owner);
    auto* transfer = reinterpret_cast<Transfer*>(owner);
    if (transfer == nullptr || !active_.contains(transfer)) {
      curl_multi_remove_handle(handle_, easy);
      continue;
    }
    // Hands the connection back to the pool at once.
    remove(transfer);
    transfer->finish(code);
  }
}

ClientService::ClientService(asio::io_context& context)
    : asio::execution_context::service(context),
      context_(context),
      anchor_(std::make_shared<Anchor>(Anchor{context.get_executor(), this})) {
  // Registers the timer and reactor services before this one, so that they
  // shut down after it: the pools close their sockets and timers first.
  asio::steady_timer timer(context);
  asio::ip::tcp::socket socket(context);
  asio::posix::stream_descriptor descriptor(context);
}

ClientService::~ClientService() { shutdown(); }

std::shared_ptr<Multi> ClientService::pool(std::uint64_t client, bool& created) {
  created = false;
  if (anchor_ == nullptr) {
    return nullptr;
  }
  auto it = pools_.find(client);
  if (it != pools_.end()) {
    return it->second;
  }
  auto multi = Multi::create(context_, this);
  if (multi == nullptr) {
    return nullptr;
  }
  pools_.emplace(client, multi);
  live_.insert(multi.get());
  created = true;
  return multi;
}

void ClientService::drop(std::uint64_t client) { pools_.erase(client); }

void ClientService::shutdown() {
  if (anchor_ != nullptr) {
    anchor_->service = nullptr;
    anchor_.reset();
  }
  auto live = std::move(live_);
  live_.clear();
  for (Multi* multi : live) {
    multi->detach_service();
    multi->shut_down();
  }
  pools_.clear();
}

}  // namespace wardline::client::detail
