#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace wardline::proc {

// A child process with its standard output and error captured.
class Process {
 public:
  struct Options {
    std::vector<std::string> args;  // without the program
    std::filesystem::path cwd;
    // Variables to set (a value) or remove (nullopt) in the child's environment.
    std::map<std::string, std::optional<std::string>> env;
    // Standard output is a terminal (a pseudo-terminal read here) instead of a pipe.
    bool stdout_terminal = false;
  };

  static Process start(const std::filesystem::path& program, const Options& options);
  Process(Process&& other) noexcept;
  Process& operator=(Process&&) = delete;
  ~Process();

  // Reads output until standard output contains `text`; false on timeout or
  // when the process ended first.
  bool wait_for_stdout(std::string_view text, std::chrono::milliseconds timeout);
  // Waits for the end (killing the process after `timeout`) and reads the rest
  // of the output. The exit status, or 128 + signal number.
  int finish(std::chrono::milliseconds timeout);
  void signal(int number);

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  Process() = default;
  // Reads what is available within `timeout`; false once both pipes are closed.
  bool pump(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::optional<int> status_;
  std::string out_;
  std::string err_;
};

// A loopback port that was free a moment ago. It is picked below the range
// the system hands out to outgoing connections and port-0 binds (32768 and up
// here), so that the connections other tests open meanwhile cannot take it
// before the child binds it. 0, with a test failure, when none was found.
std::uint16_t free_port();

}  // namespace wardline::proc
