/*
 * Turns a directive list such as "info,wardline::server=debug" into a filter and finds the level
 * that applies to a target. parse_filter splits and checks the text, and the Filter constructor
 * merges repeated targets and sorts the longest first. level_for depends on that order, since it
 * returns the first directive that covers the target. The constructor also records the most
 * verbose level in use, which lets Filter::enabled turn down many lines without comparing strings.
 */
#include "log/filter.hpp"
#include "base/ascii.hpp"

#include <algorithm>

namespace wardline::log {
namespace {

std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && blank(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && blank(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

bool target_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
}

// Segments of target characters joined by "::".
bool valid_target(std::string_view target) {
  // "a::b" passes; "a::" and "::b" fail on an empty segment, and "a:b" fails because a single
  // colon is no target character.
  while (true) {
    const std::size_t end = target.find("::");
    const std::string_view segment = target.substr(0, end);
    if (segment.empty() || !std::all_of(segment.begin(), segment.end(), target_char)) {
      return false;
    }
    if (end == std::string_view::npos) {
      return true;
    }
    target.remove_prefix(end + 2);
  }
}

// What follows the prefix must start with "::", so "wardline" covers "wardline::server" but not
// "wardliner".
bool covers(std::string_view directive, std::string_view target) {
  return target.starts_with(directive) &&
         (target.size() == directive.size() || target.substr(directive.size()).starts_with("::"));
}

}  // namespace

Filter::Filter(LevelFilter default_level, std::vector<Directive> directives) : default_(default_level) {
  // A repeated target keeps its last level; then longest target first.
  for (auto& d : directives) {
    auto same = std::find_if(directives_.begin(), directives_.end(),
                             [&](const Directive& seen) { return seen.target == d.target; });
    if (same != directives_.end()) {
      same->level = d.level;
    } else {
      directives_.push_back(std::move(d));
    }
  }
  // Length alone is enough to order by: two directives that cover one target are both prefixes of
  // it, and with repeats merged they differ in length.
  std::stable_sort(directives_.begin(), directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  // Lower numbers are more verbose. With default Info (2) and one directive at Debug (1) this
  // becomes 1, and Trace (0) lines are refused at once. The default counts too, as it applies to
  // targets that nothing covers.
  most_verbose_ = static_cast<std::uint8_t>(default_);
  for (const auto& d : directives_) {
    most_verbose_ = std::min(most_verbose_, static_cast<std::uint8_t>(d.level));
  }
}

LevelFilter Filter::level_for(std::string_view target) const noexcept {
  for (const auto& d : directives_) {
    if (covers(d.target, target)) {
      return d.level;
    }
  }
  return default_;
}

std::optional<LevelFilter> parse_level(std::string_view text) {
  static constexpr std::pair<std::string_view, LevelFilter> kNames[] = {
      {"trace", LevelFilter::Trace}, {"debug", LevelFilter::Debug}, {"info", LevelFilter::Info},
      {"warn", LevelFilter::Warn},   {"error", LevelFilter::Error}, {"off", LevelFilter::Off},
  };
  for (const auto& [name, level] : kNames) {
    if (base::ascii_iequals(text, name)) {
      return level;
    }
  }
  return std::nullopt;
}

std::optional<Filter> parse_filter(std::string_view text) {
  std::optional<LevelFilter> default_level;
  std::vector<Directive> directives;
  bool any = false;
  while (true) {
    const std::size_t comma = text.find(',');
    // Without a comma, substr takes the whole rest. Empty items are skipped, so "info,,warn" has
    // two items and a trailing comma does no harm.
    const std::string_view item = trim(text.substr(0, comma));
    if (!item.empty()) {
      any = true;
      const std::size_t equals = item.find('=');
      if (equals == std::string_view::npos) {
        const auto level = parse_level(item);
        // A second bare level rejects the whole list, even when it repeats the first, as in
        // "info,info".
        if (!level || default_level) {
          return std::nullopt;
        }
        default_level = level;
      } else {
        const std::string_view target = trim(item.substr(0, equals));
        // The split is at the first '=', so "a=b=info" fails here: "b=info" is no level.
        const auto level = parse_level(trim(item.substr(equals + 1)));
        if (!level || !valid_target(target)) {
          return std::nullopt;
        }
        directives.push_back({std::string(target), *level});
      }
    }
    if (comma == std::string_view::npos) {
      break;
    }
    text.remove_prefix(comma + 1);
  }
  // Empty text or bare commas give no filter, rather than one that turns everything off.
  if (!any) {
    return std::nullopt;
  }
  return Filter(default_level.value_or(LevelFilter::Off), std::move(directives));
}

}  // namespace wardline::log
