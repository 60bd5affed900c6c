#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

namespace wardline::http {

// Bytes held in memory at once, all connections together: the request
// bodies the server reads whole and the answers the application holds whole
// before writing them. Shared across threads.
class MemoryBudget {
 public:
  explicit MemoryBudget(std::size_t limit) : limit_(limit) {}

  // Charges `n` bytes unless that would pass the limit; then nothing changes.
  bool try_charge(std::size_t n) noexcept {
    const std::size_t before = used_.fetch_add(n, std::memory_order_relaxed);
    if (before + n > limit_) {
      used_.fetch_sub(n, std::memory_order_relaxed);
      return false;
    }
    return true;
  }
  void release(std::size_t n) noexcept { used_.fetch_sub(n, std::memory_order_relaxed); }
  // Whether the budget is spent, or would be by `n` more bytes.
  bool full(std::size_t n = 0) const noexcept { return used_.load(std::memory_order_relaxed) + n > limit_; }
  std::size_t used() const noexcept { return used_.load(std::memory_order_relaxed); }
  std::size_t limit() const noexcept { return limit_; }

 private:
  std::atomic<std::size_t> used_{0};
  std::size_t limit_;
};

// Bytes charged to a budget, given back when the charge is released or
// destroyed. Belongs to one thread at a time.
class MemoryCharge {
 public:
  MemoryCharge() = default;
  explicit MemoryCharge(MemoryBudget* budget) : budget_(budget) {}
  MemoryCharge(MemoryCharge&& other) noexcept
      : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
  MemoryCharge& operator=(MemoryCharge&& other) noexcept {
    if (this != &other) {
      release();
      budget_ = std::exchange(other.budget_, nullptr);
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  ~MemoryCharge() { release(); }

  // Charges `n` more bytes; false (and nothing charged) past the budget.
  bool add(std::size_t n) noexcept {
    if (budget_ == nullptr || n == 0) {
      return true;
    }
    if (!budget_->try_charge(n)) {
      return false;
    }
    bytes_ += n;
    return true;
  }
  std::size_t bytes() const noexcept { return bytes_; }
  void release() noexcept {
    if (budget_ != nullptr && bytes_ > 0) {
      budget_->release(bytes_);
    }
    bytes_ = 0;
  }

 private:
  MemoryBudget* budget_ = nullptr;
  std::size_t bytes_ = 0;
};

}  // namespace wardline::http
