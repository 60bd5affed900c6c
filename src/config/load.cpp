/*
 * Finds a configuration file, reads it and turns its text into a checked Config. Control runs from
 * load through locate to load_from_file and from_yaml, and each step hands its error straight
 * back, so a later step runs only on a good result. The file steps use system calls directly,
 * which keeps the errno value for the error's text and debug form.
 */
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/debug_quote.hpp"
#include "base/errno_name.hpp"
#include "base/utf8.hpp"
#include "config/config.hpp"
#include "config/environment.hpp"
#include "config/yaml_mapping.hpp"
#include "log/log.hpp"

namespace wardline::config {
namespace {

// A configuration file is a few kilobytes; the cap keeps a wrong path (a
// log, a disk image) from being read and parsed into memory.
constexpr std::size_t kMaxFileBytes = 1 << 20;

ConfigError os_error(int code) {
  std::string_view kind = base::errno_kind_name(code);
  // A code without a known kind name still needs one in the debug form.
  if (kind.empty()) {
    kind = "Uncategorized";
  }
  const std::string message = std::error_code(code, std::system_category()).message();
  return ConfigError::file_read(
      fmt::format("{} (os error {})", message, code),
      fmt::format("Os {{ code: {}, kind: {}, message: {} }}", code, kind, base::debug_quote(message)));
}

ConfigError invalid_data(std::string_view message) {
  return ConfigError::file_read(std::string(message),
                                fmt::format("Custom {{ kind: InvalidData, error: {} }}", base::debug_quote(message)));
}

std::expected<std::string, ConfigError> read_text(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(os_error(errno));
  }
  std::string text;
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      // A signal interrupted the read before any bytes arrived, so it is simply tried again.
      if (errno == EINTR) {
        continue;
      }
      // Saved first because close may overwrite errno.
      const int code = errno;
      ::close(fd);
      return std::unexpected(os_error(code));
    }
    if (n == 0) {
      break;
    }
    // Checked before appending, so `text` never grows past the cap; a file of exactly 1048576
    // bytes still passes.
    if (text.size() + static_cast<std::size_t>(n) > kMaxFileBytes) {
      ::close(fd);
      return std::unexpected(invalid_data(fmt::format("file is larger than {} bytes", kMaxFileBytes)));
    }
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Checked on the whole text, since a character of several bytes may be split between two reads.
  if (!base::utf8_valid(text)) {
    return std::unexpected(invalid_data("stream did not contain valid UTF-8"));
  }
  return text;
}

// "Exists" as asking for the path's metadata: a directory exists too.
bool path_exists(const std::filesystem::path& path) {
  struct stat st {};
  // Any stat failure counts as absent, also a directory on the way that may not be searched.
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<std::filesystem::path> home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return std::filesystem::path(home);
  }
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no fixed limit; 16384 bytes are used then.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry and then leaves `found` null, so both are
  // tested. The strings of the entry lie in `buffer`, so the path must be built before this
  // function returns.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

// The per-user file: $XDG_CONFIG_HOME/wardline/config.yaml when that is an
// absolute path, else ~/.config/wardline/config.yaml.
std::optional<std::filesystem::path> user_config_file() {
  std::filesystem::path base;
  // An empty or relative value is passed over and the home directory decides.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    base = xdg;
  } else if (auto home = home_directory()) {
    base = *home / ".config";
  } else {
    return std::nullopt;
  }
  return base / "wardline" / "config.yaml";
}

}  // namespace

std::optional<std::filesystem::path> Config::locate(const std::filesystem::path& path) {
  // The first path that exists wins, even if it can't be read: a directory given here is returned,
  // and the read then fails instead of the next candidate being tried.
  if (path_exists(path)) {
    return path;
  }
  // Relative, so it depends on the process's working directory.
  if (std::filesystem::path bundled = "config/default.yaml"; path_exists(bundled)) {
    return bundled;
  }
  if (auto user = user_config_file(); user && path_exists(*user)) {
    return user;
  }
  return std::nullopt;
}

std::expected<Config, ConfigError> Config::load(const std::filesystem::path& path) {
  const auto found = locate(path);
  if (!found) {
    return std::unexpected(ConfigError::not_found(fmt::format(
        "Configuration file not found: {}. Create one from config/default.yaml", base::debug_quote(path.native()))));
  }
  // Logged only when a fallback was taken, so that a mistyped path doesn't go unnoticed.
  if (*found != path) {
    log::info(log::kConfig, "Using {} configuration from: {}",
              *found == std::filesystem::path("config/default.yaml") ? "default" : "user",
              base::debug_quote(found->native()));
  }
  return load_from_file(*found);
}

std::expected<Config, ConfigError> Config::load_from_file(const std::filesystem::path& path) {
  auto text = read_text(path);
  if (!text) {
    return std::unexpected(std::move(text.error()));
  }
  return from_yaml(*text);
}

std::expected<Config, ConfigError> Config::from_yaml(std::string_view text) {
  auto config = detail::map_yaml(text);
  if (!config) {
    return config;
  }
  // Expansion comes after mapping, so a variable's text is never parsed as YAML, and before
  // validation, so the rules see the final values and not "${NAME}".
  if (auto expanded = expand_environment(*config, process_environment); !expanded) {
    return std::unexpected(std::move(expanded.error()));
  }
  if (auto valid = validate(*config); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  return config;
}

}  // namespace wardline::config
