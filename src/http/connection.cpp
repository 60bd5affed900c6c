/*
 * Does the bookkeeping around a connection's reads and writes: buffered input, a movable deadline,
 * membership in the worker's list, checks on response fields and the memory charged for bodies.
 * Input moves in a cycle: prepare offers space, a read fills it, commit records the bytes and
 * consume drops what was parsed. For deadlines, set_deadline stores the time and arms one timer,
 * and on_timer decides whether that time has really passed. Both close_socket and release set
 * closed_, after which the timer is not armed again, and leave the list.
 */
#include "http/connection.hpp"

#include <cstring>
#include <ctime>

namespace wardline::http::detail {

namespace {

// First allocation of an input buffer; enough for the head of most requests.
constexpr std::size_t kInitialInput = 8 * 1024;
// Input buffer of a connection whose answer is being written.
constexpr std::size_t kWatchInput = 64;
// A deadline may fire this much late when that saves re-arming the timer.
constexpr auto kDeadlineSlack = std::chrono::milliseconds(20);

}  // namespace

void InputBuffer::consume(std::size_t n) {
  // Offsets are only reset by `prepare`, which is never called while a read into the buffer is pending.
  begin_ = std::min(begin_ + n, end_);
}

// With 8192 bytes of capacity filled to the end, 5000 unparsed bytes double the buffer, since
// 10000 >= 8192, while 3000 are moved to the front instead.
asio::mutable_buffer InputBuffer::prepare() {
  if (begin_ == end_) {
    begin_ = end_ = 0;
    if (!bulk_ && capacity_ > kInitialInput) {
      buf_.reset();
      capacity_ = 0;
      last_read_filled_ = false;
    }
  }
  if (capacity_ == 0) {
    capacity_ = std::min(kInitialInput, limit_);
    // Left uninitialised: an idle connection then keeps no touched pages.
    buf_ = std::make_unique_for_overwrite<char[]>(capacity_);
  }
  // Grow when reads keep filling the buffer (a large head or a body arriving
  // quickly), but never past the limit.
  if ((end_ == capacity_ || last_read_filled_) && capacity_ < limit_ && (end_ - begin_) * 2 >= capacity_) {
    // A watch buffer that filled grows straight to the usual size.
    std::size_t grown = std::min(std::max(capacity_ * 2, kInitialInput), limit_);
    auto bigger = std::make_unique_for_overwrite<char[]>(grown);
    std::memcpy(bigger.get(), buf_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    buf_ = std::move(bigger);
    capacity_ = grown;
  } else if (end_ == capacity_ && begin_ > 0) {
    // The old and new ranges can overlap, which memcpy does not allow.
    std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  return {buf_.get() + end_, capacity_ - end_};
}

void InputBuffer::shrink_for_watch() {
  if (begin_ != end_ || bulk_ || capacity_ <= kWatchInput) {
    return;
  }
  begin_ = end_ = 0;
  capacity_ = std::min(kWatchInput, limit_);
  buf_ = std::make_unique_for_overwrite<char[]>(capacity_);
  last_read_filled_ = false;
}

void InputBuffer::end_watch() {
  // Unparsed bytes, such as the start of a pipelined request, keep the small buffer; prepare can
  // grow it later.
  if (begin_ == end_ && capacity_ > 0 && capacity_ < std::min(kInitialInput, limit_)) {
    buf_.reset();
    capacity_ = 0;
    begin_ = end_ = 0;
    last_read_filled_ = false;
  }
}

void InputBuffer::expect_bulk() {
  bulk_ = true;
  if (capacity_ >= limit_) {
    return;
  }
  auto bigger = std::make_unique_for_overwrite<char[]>(limit_);
  // Before the first read buf_ is null, so an empty buffer copies nothing.
  if (end_ > begin_) {
    std::memcpy(bigger.get(), buf_.get() + begin_, end_ - begin_);
  }
  end_ -= begin_;
  begin_ = 0;
  buf_ = std::move(bigger);
  capacity_ = limit_;
}

void InputBuffer::commit(std::size_t n) {
  // Compared before end_ moves; a read of zero bytes clears the flag.
  last_read_filled_ = (n > 0 && end_ + n == capacity_);
  end_ += n;
}

// The executor comes from the member socket_, which is declared before timer_ and so already
// initialised; the parameter has been moved from by then.
ConnectionBase::ConnectionBase(std::shared_ptr<Shared> shared, WorkerState& worker, tcp::socket socket)
    : shared_(std::move(shared)), worker_(worker), socket_(std::move(socket)), timer_(socket_.get_executor()) {}

ConnectionBase::~ConnectionBase() { detach(); }

void ConnectionBase::attach() {
  if (attached_) {
    return;
  }
  attached_ = true;
  next_ = worker_.first;
  if (next_ != nullptr) {
    next_->prev_ = this;
  }
  worker_.first = this;
  ++worker_.connections;
  shared_->connections.fetch_add(1, std::memory_order_relaxed);
}

void ConnectionBase::detach() noexcept {
  if (!attached_) {
    return;
  }
  attached_ = false;
  // Without a predecessor this connection is the list's head, so the worker's pointer moves on.
  if (prev_ != nullptr) {
    prev_->next_ = next_;
  } else {
    worker_.first = next_;
  }
  if (next_ != nullptr) {
    next_->prev_ = prev_;
  }
  prev_ = next_ = nullptr;
  --worker_.connections;
  shared_->connections.fetch_sub(1, std::memory_order_relaxed);
}

// At most one wait is pending, and its handler keeps the connection alive. A later deadline leaves
// the timer alone: armed for 10 s and moved to 15 s, it wakes at 10 s, finds the deadline not
// reached and arms again. The object must already be owned by a shared_ptr, or shared_from_this
// throws.
void ConnectionBase::set_deadline(Clock::time_point tp) {
  deadline_ = tp;
  if (closed_ || tp == Clock::time_point::max()) {
    return;
  }
  if (!timer_waiting_) {
    timer_.expires_at(tp);
    timer_waiting_ = true;
    timer_.async_wait([self = shared_from_this()](boost::system::error_code) { self->on_timer(); });
  } else if (timer_.expiry() > tp + kDeadlineSlack) {
    // Cancels the pending wait; its handler re-arms for the new deadline.
    timer_.expires_at(tp);
  }
}

void ConnectionBase::on_timer() {
  timer_waiting_ = false;
  if (closed_) {
    return;
  }
  if (deadline_ != Clock::time_point::max() && Clock::now() >= deadline_) {
    // Cleared before the call so that on_deadline can set a new deadline, which is armed below;
    // the passed one would otherwise fire again at once.
    deadline_ = Clock::time_point::max();
    on_deadline();
  }
  if (!closed_ && deadline_ != Clock::time_point::max()) {
    set_deadline(deadline_);
  }
}

void ConnectionBase::close_socket() noexcept {
  // Set first, so that the cancelled wait's handler returns without calling on_deadline or arming
  // the timer.
  closed_ = true;
  boost::system::error_code ignored;
  timer_.cancel();
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  detach();
}

void ConnectionBase::release() noexcept {
  closed_ = true;
  timer_.cancel();
  detach();
}

std::string_view http_date() {
  thread_local std::time_t cached_second = 0;
  thread_local char text[32] = {};
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    cached_second = now;
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  }
  // Three-letter day and month names and a four-digit year give 16 characters for the date, then
  // 13 for the time and zone. The view points into the thread's buffer, which a call in a later
  // second overwrites.
  return {text, 29};
}

bool valid_field(std::string_view name, std::string_view value) noexcept {
  if (name.empty()) {
    return false;
  }
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    bool token = (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
    // strchr also matches the terminating zero of its list, so a NUL byte has to be refused
    // separately.
    if (!token || c == '\0') {
      return false;
    }
  }
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) {
      return false;
    }
  }
  return true;
}

// The comparison is case-sensitive; build_head calls valid_field first, which refuses upper-case
// names.
bool session_field(std::string_view name) noexcept {
  static constexpr std::string_view kOwn[] = {"connection",        "content-length", "keep-alive", "proxy-connection",
                                              "transfer-encoding", "upgrade",        "te"};
  for (std::string_view own : kOwn) {
    if (name == own) {
      return true;
    }
  }
  return false;
}

// The connection's limit is tested first because that test changes nothing, whereas try_charge
// takes from the shared budget. With a limit of 100 and 80 held, adding 20 passes this test and
// adding 21 gives ConnectionFull.
BodyCharge::Outcome BodyCharge::add(std::size_t n) {
  if (shared_ == nullptr || n == 0) {
    return Outcome::Charged;
  }
  if (connection_ != nullptr && *connection_ + n > shared_->limits.max_connection_body_bytes) {
    return Outcome::ConnectionFull;
  }
  if (!shared_->budget->try_charge(n)) {
    return Outcome::ServerFull;
  }
  bytes_ += n;
  if (connection_ != nullptr) {
    *connection_ += n;
  }
  return Outcome::Charged;
}

void BodyCharge::release() noexcept {
  if (shared_ != nullptr && bytes_ > 0) {
    shared_->budget->release(bytes_);
    if (connection_ != nullptr) {
      *connection_ -= bytes_;
    }
  }
  // Zeroed so that a second release, such as the destructor's, gives nothing back twice.
  bytes_ = 0;
}

}  // namespace wardline::http::detail
