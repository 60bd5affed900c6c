/*
 * Runs a program as a child process, captures its standard output and error, and finds a loopback
 * port for a child that is a server. start() leaves the parent one readable descriptor per stream.
 * pump() alone reads them: it appends to out_ and err_ and sets a descriptor to -1 at its end.
 * wait_for_stdout(), finish() and serve_on_free_port() are loops around pump() with a deadline.
 * finish() reaps the child and fills status_, after which signal() and the destructor leave the
 * pid alone.
 */
#include "process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <gtest/gtest.h>

extern char** environ;

namespace wardline::proc {

Process Process::start(const std::filesystem::path& program, const Options& options) {
  // Everything the child needs is prepared before fork: after it, only
  // async-signal-safe calls are allowed.
  std::vector<std::string> args{program.native()};
  args.insert(args.end(), options.args.begin(), options.args.end());
  // The pointers refer to the strings in args, so args must not change between this loop and
  // execve, which also needs the final null.
  std::vector<char*> argv;
  for (auto& a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);

  // The inherited environment less every name in options.env, then the names that have a value.
  // With A set to "1" and B to nullopt, an inherited A becomes A=1 and an inherited B is gone.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (!options.env.contains(name)) {
      env.push_back(entry);
    }
  }
  for (const auto& [name, value] : options.env) {
    if (value) {
      env.push_back(name + "=" + *value);
    }
  }
  std::vector<char*> envp;
  for (auto& e : env) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);
  const std::string cwd = options.cwd.native();

  int out[2];
  int err[2];
  // Index 0 is the parent's reading end and index 1 the child's writing end, as with a pipe, so
  // the code below need not know which it got. O_NOCTTY keeps the terminal from becoming this
  // process's controlling one.
  if (options.stdout_terminal) {
    out[0] = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (out[0] < 0 || ::grantpt(out[0]) != 0 || ::unlockpt(out[0]) != 0) {
      throw std::runtime_error("posix_openpt failed");
    }
    out[1] = ::open(::ptsname(out[0]), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (out[1] < 0) {
      throw std::runtime_error("opening the terminal failed");
    }
  } else if (::pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    throw std::runtime_error("fork failed");
  }
  // The copies dup2 makes do not carry close-on-exec, so they survive execve while the originals
  // close there. _exit skips the exit handlers and stdio buffers inherited from the parent.
  // finish() reports 126 (directory not entered) and 127 (program not run) like any other exit
  // status.
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
      ::_exit(126);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  // The write ends had to be closed in the parent first: while it held one, reading would not
  // reach the end of the output.
  Process process;
  process.pid_ = pid;
  process.out_fd_ = out[0];
  process.err_fd_ = err[0];
  return process;
}

// The source keeps -1 in pid_ and both descriptors, so its destructor neither kills nor closes
// what has moved.
Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_fd_(std::exchange(other.out_fd_, -1)),
      err_fd_(std::exchange(other.err_fd_, -1)),
      status_(other.status_),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)) {}

// A child that finish() has not reaped is killed and waited for, so a test that returns early
// leaves no process or zombie.
Process::~Process() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) {
    ::close(out_fd_);
  }
  if (err_fd_ >= 0) {
    ::close(err_fd_);
  }
}

// True also after a timeout with nothing read, so callers keep their own deadline. The call that
// closes the last descriptor still returns true; the next one returns false.
bool Process::pump(std::chrono::milliseconds timeout) {
  // poll ignores a negative descriptor and sets its revents to 0, so a stream that has ended needs
  // no special case.
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  const int open = (out_fd_ >= 0 ? 1 : 0) + (err_fd_ >= 0 ? 1 : 0);
  if (open == 0) {
    return false;
  }
  if (::poll(fds, 2, static_cast<int>(timeout.count())) <= 0) {
    return true;
  }
  // Reads once, at most 4096 bytes; the rest waits for the next call. Any revents bit leads to a
  // read, as a hangup can come without POLLIN. On Linux a pseudo-terminal ends with the error EIO
  // instead of 0 bytes, which the errno branch covers.
  const auto drain = [](int& fd, short revents, std::string& into) {
    if (fd < 0 || revents == 0) {
      return;
    }
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      ::close(fd);
      fd = -1;
    }
  };
  drain(out_fd_, fds[0].revents, out_);
  drain(err_fd_, fds[1].revents, err_);
  return true;
}

bool Process::wait_for_stdout(std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out_.find(text) == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Also keeps a negative time from reaching poll, which would wait without limit.
    if (left.count() <= 0 || out_fd_ < 0) {
      return false;
    }
    pump(left);
  }
  return true;
}

int Process::finish(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Reads while waiting, because a child blocked on a full pipe would never exit.
  while (out_fd_ >= 0 || err_fd_ >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid_, SIGKILL);
      break;
    }
    pump(left);
  }
  // After a kill the descriptors are still open; the loop below collects what was written before
  // it, within a bounded number of rounds.
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // The pipes reach their end once the process is gone.
  for (int i = 0; i < 10'000 && (out_fd_ >= 0 || err_fd_ >= 0); ++i) {
    pump(std::chrono::milliseconds(100));
  }
  // exit(3) gives 3; death by SIGKILL, signal 9, gives 128 + 9 = 137.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return *status_;
}

void Process::signal(int number) {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, number);
  }
}

bool Process::listens_on(std::uint16_t port) const {
  // The inodes of its sockets ("socket:[INODE]" in /proc/PID/fd) ...
  std::set<std::string> sockets;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid_) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string target = std::filesystem::read_symlink(it->path(), ec).native();
    if (!ec && target.starts_with("socket:[") && target.ends_with(']')) {
      // Cuts the 8 characters of "socket:[" and the "]": "socket:[12345]" has 14, so 14 - 9 = 5
      // remain, "12345".
      sockets.insert(target.substr(8, target.size() - 9));
    }
    // A descriptor may close before its link is read; without this reset that error would end the
    // scan.
    ec.clear();
  }
  // ... against the system's IPv4 sockets: "sl local rem st tx:rx tr:when
  // retrnsmt uid timeout inode ...", 127.0.0.1 written as 0100007F and state
  // 0A for LISTEN.
  char local[16];
  // Port 24000 gives "0100007F:5DC0".
  std::snprintf(local, sizeof local, "0100007F:%04X", static_cast<unsigned>(port));
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, address, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (address == local && state == "0A" && sockets.contains(inode)) {
      return true;
    }
  }
  return false;
}

std::uint16_t free_port() {
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pick(20000, 32000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(pick(random)));
    // The socket never listens or connects, so closing it frees the port at once for the child.
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (bound) {
      return ntohs(addr.sin_port);
    }
  }
  ADD_FAILURE() << "no free port between 20000 and 32000";
  return 0;
}

std::optional<Served> serve_on_free_port(const std::function<Process(std::uint16_t)>& launch,
                                         std::chrono::milliseconds timeout) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::uint16_t port = free_port();
    if (port == 0) {
      return std::nullopt;
    }
    Process process = launch(port);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Reads output for a moment between looks; returns false once the process has closed both.
    while (process.pump(std::chrono::milliseconds(10))) {
      // Looked at before the deadline, so a server that came up in the last round still counts.
      if (process.listens_on(port)) {
        return Served{std::move(process), port};
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the server did not listen on port " << port << " within " << timeout.count()
                      << " ms; output:\n"
                      << process.out() << process.err();
        return std::nullopt;
      }
    }
    // Both streams have ended, so the output searched for AddrInUse is complete. A match leads to
    // a new port, for five launches at most.
    process.finish(timeout);
    if (process.err().find("AddrInUse") == std::string::npos) {
      ADD_FAILURE() << "the server ended before it listened; output:\n" << process.out() << process.err();
      return std::nullopt;
    }
  }
  ADD_FAILURE() << "every free port found was taken before the server bound it";
  return std::nullopt;
}

}  // namespace wardline::proc
