#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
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
  // Reads what is available within `timeout`; false once both pipes are closed.
  bool pump(std::chrono::milliseconds timeout);
  // True while the process holds a listening TCP socket on 127.0.0.1:`port`.
  bool listens_on(std::uint16_t port) const;

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  Process() = default;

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

// A server on a port from free_port(), once the process itself listens there.
struct Served {
  Process process;
  std::uint16_t port;
};

// Starts a server with `launch(port)`, which writes the port into its
// configuration, and waits until it listens on the port. Another program
// may take a free port before the server binds it; the server then ends
// with AddrInUse and is started again on another port. Fails the test
// (nullopt) when it ends otherwise or does not listen within `timeout`.
std::optional<Served> serve_on_free_port(const std::function<Process(std::uint16_t)>& launch,
                                         std::chrono::milliseconds timeout);

}  // namespace wardline::proc
