#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"

namespace wardline::log {

// The most verbose level a directive lets through; Off lets nothing through.
enum class LevelFilter : std::uint8_t { Trace, Debug, Info, Warn, Error, Off };

struct Directive {
  std::string target;
  LevelFilter level;

  bool operator==(const Directive&) const = default;
};

// Which lines pass: the directive with the longest target that covers the
// line's target decides (a target covers itself and every target below it
// on a "::" boundary); lines no directive covers take the default level.
class Filter {
 public:
  explicit Filter(LevelFilter default_level, std::vector<Directive> directives = {});

  bool enabled(Level level, std::string_view target) const noexcept {
    const auto value = static_cast<std::uint8_t>(level);
    if (value < most_verbose_) {
      return false;
    }
    return value >= static_cast<std::uint8_t>(level_for(target));
  }
  LevelFilter level_for(std::string_view target) const noexcept;

  LevelFilter default_level() const { return default_; }
  // Most specific first.
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  LevelFilter default_;
  std::vector<Directive> directives_;
  std::uint8_t most_verbose_;
};

// "trace", "debug", "info", "warn", "error" or "off", in any letter case.
std::optional<LevelFilter> parse_level(std::string_view text);

// A directive list: comma-separated items, each a bare level (the default
// for targets no other item names; at most one) or `target=level`. Blanks
// around items are ignored; a repeated target takes its last level. Lines
// that no item covers are off. nullopt when the text is not such a list.
std::optional<Filter> parse_filter(std::string_view text);

}  // namespace wardline::log
