/*
 * Renders a failure in the forms it is reported in: display text, debug text, status and code. The
 * kind selects a row of kKinds for the fixed parts, and the payload supplies the rest through
 * std::visit. IoError builds its own two texts, which Error then wraps. Nothing is cached or
 * changed, so the methods can be called in any order.
 */
#include "error/error.hpp"

#include <utility>

#include <fmt/format.h>

#include "base/debug_quote.hpp"
#include "base/errno_name.hpp"

namespace wardline::error {
namespace {

struct KindInfo {
  std::string_view name;
  std::string_view prefix;
  unsigned status;
  std::string_view code;
};

// One row per kind, in declaration order: its name, text, status and code.
constexpr KindInfo kKinds[] = {
    {"Config", "Configuration error: ", 500, "CONFIG_ERROR"},
    {"Io", "IO error: ", 500, "IO_ERROR"},
    {"Upstream", "Upstream error: ", 502, "UPSTREAM_ERROR"},
};

// The index is unchecked: Upstream is 2 and reads the third row, so a new kind needs its row at
// the same position.
const KindInfo& info(Error::Kind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

}  // namespace

std::string IoError::text() const {
  if (!message.empty()) {
    return message;
  }
  return fmt::format("{} (os error {})", code.message(), code.value());
}

std::string IoError::debug() const {
  if (!message.empty()) {
    return fmt::format("Custom {{ kind: Other, error: {} }}", base::debug_quote(message));
  }
  std::string_view kind = base::errno_kind_name(code.value());
  // An error number without a known kind name is shown as Other.
  if (kind.empty()) {
    kind = "Other";
  }
  return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", code.value(), kind, base::debug_quote(code.message()));
}

std::string Error::cause_text() const {
  return std::visit(
      [](const auto& p) -> std::string {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return p;
        } else if constexpr (std::is_same_v<T, Described>) {
          return p.text;
        } else {
          return p.text();
        }
      },
      payload_);
}

std::string Error::text() const {
  std::string out(info(kind_).prefix);
  out += cause_text();
  return out;
}

std::string Error::debug() const {
  std::string inner = std::visit(
      [](const auto& p) -> std::string {
        using T = std::decay_t<decltype(p)>;
        // A plain string is quoted here, while a Described already carries its finished debug
        // form: Validation("x") becomes Config(Validation("x")).
        if constexpr (std::is_same_v<T, std::string>) {
          return base::debug_quote(p);
        } else if constexpr (std::is_same_v<T, Described>) {
          return p.debug;
        } else {
          return p.debug();
        }
      },
      payload_);
  return fmt::format("{}({})", info(kind_).name, inner);
}

unsigned Error::status() const { return info(kind_).status; }

std::string_view Error::code() const { return info(kind_).code; }

}  // namespace wardline::error
