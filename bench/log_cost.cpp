// CPU cost of a log line, on the thread that logs it and on the writer thread.
//
// Two "worker" threads write the two info lines a chat request produces,
// evenly spaced in time and sleeping in between (as a worker serving other
// connections would be busy elsewhere), while standard output goes to FILE
// (default /dev/null). Each worker measures its own CPU time around every
// line; the writer's CPU comes from the per-thread run time the kernel keeps
// in /proc/self/task/TID/schedstat. Both are divided by the lines written.
//
//   log_cost [--rate LINES_PER_S] [--seconds S] [--out FILE]
//
// --rate is the total over both workers (default 60,000: two lines each of
// 30,000 requests/s).

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log/log.hpp"
#include "log/logger.hpp"

namespace {

namespace log = wardline::log;

std::int64_t thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Run time in nanoseconds of every thread of the process, by thread id.
std::map<long, std::int64_t> task_runtimes() {
  std::map<long, std::int64_t> out;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) {
    return out;
  }
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') {
      continue;
    }
    std::ifstream in(std::string("/proc/self/task/") + entry->d_name + "/schedstat");
    std::int64_t runtime = 0;
    if (in >> runtime) {
      out[std::strtol(entry->d_name, nullptr, 10)] = runtime;
    }
  }
  closedir(dir);
  return out;
}

struct WorkerResult {
  std::int64_t cpu_ns = 0;
  std::uint64_t lines = 0;
  long tid = 0;
};

void work(double lines_per_s, std::chrono::steady_clock::time_point end, WorkerResult& result) {
  result.tid = static_cast<long>(syscall(SYS_gettid));
  const auto gap =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(1.0 / lines_per_s));
  auto next = std::chrono::steady_clock::now();
  for (std::uint64_t request = 0; next < end; ++request) {
    const std::int64_t before = thread_cpu_ns();
    if (request % 2 == 0) {
      log::info(log::kServer, "Chat completion request: model={}, messages={}, stream={}, bypass={}",
                log::cut("gpt-4o-mini"), 12, false, false);
    } else {
      log::info(log::kServer, "Non-stream complete (model={} elapsed={:.1f}s status={})", log::cut("gpt-4o-mini"),
                0.0123, 200);
    }
    result.cpu_ns += thread_cpu_ns() - before;
    ++result.lines;
    next += gap;
    std::this_thread::sleep_until(next);
  }
}

// CPU time of the two clock readings around a line, subtracted from the
// workers' figure.
std::int64_t clock_overhead_ns() {
  constexpr int kRounds = 100'000;
  std::int64_t total = 0;
  for (int i = 0; i < kRounds; ++i) {
    const std::int64_t before = thread_cpu_ns();
    total += thread_cpu_ns() - before;
  }
  return total / kRounds;
}

}  // namespace

int main(int argc, char** argv) {
  double rate = 60'000;
  double seconds = 5;
  std::string out = "/dev/null";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--rate") {
      rate = std::strtod(argv[i + 1], nullptr);
    } else if (key == "--seconds") {
      seconds = std::strtod(argv[i + 1], nullptr);
    } else if (key == "--out") {
      out = argv[i + 1];
    } else {
      std::fprintf(stderr, "usage: log_cost [--rate LINES_PER_S] [--seconds S] [--out FILE]\n");
      return 2;
    }
  }
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror(out.c_str());
    return 1;
  }
  const int saved_stdout = ::dup(STDOUT_FILENO);
  ::dup2(fd, STDOUT_FILENO);
  ::close(fd);

  log::LogOptions options;
  options.color = false;
  if (auto installed = log::install(options); !installed) {
    std::fprintf(stderr, "%s\n", installed.error().c_str());
    return 1;
  }
  const auto before = task_runtimes();
  const long main_tid = static_cast<long>(syscall(SYS_gettid));
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
  std::vector<WorkerResult> results(2);
  {
    std::vector<std::thread> workers;
    for (auto& result : results) {
      workers.emplace_back(work, rate / 2, end, std::ref(result));
    }
    for (auto& worker : workers) {
      worker.join();
    }
  }
  // The writer must still be running when its run time is read: give it
  // time to write out the queue first.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto after = task_runtimes();
  log::flush_and_stop();

  const std::int64_t overhead = clock_overhead_ns();
  std::int64_t worker_ns = 0;
  std::uint64_t lines = 0;
  std::set<long> known{main_tid};
  for (const auto& result : results) {
    worker_ns += result.cpu_ns - overhead * static_cast<std::int64_t>(result.lines);
    lines += result.lines;
    known.insert(result.tid);
  }
  // The writer: every thread that is neither the main thread nor a worker.
  std::int64_t writer_ns = 0;
  for (const auto& [tid, runtime] : after) {
    if (known.count(tid) == 0) {
      const auto it = before.find(tid);
      writer_ns += runtime - (it == before.end() ? 0 : it->second);
    }
  }
  ::dup2(saved_stdout, STDOUT_FILENO);
  std::printf("lines %llu at %.0f lines/s for %.1f s, output %s\n", static_cast<unsigned long long>(lines), rate,
              seconds, out.c_str());
  std::printf("worker CPU per line: %.3f us\n", lines ? static_cast<double>(worker_ns) / 1000.0 / lines : 0.0);
  std::printf("writer CPU per line: %.3f us\n", lines ? static_cast<double>(writer_ns) / 1000.0 / lines : 0.0);
  return 0;
}
