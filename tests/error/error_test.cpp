/*
 * Checks how an error becomes an HTTP status, a fixed code, a readable text and a debug form. The
 * errors are built from an upstream message, a configuration failure or an IoError, and the debug
 * form must show which of these it was.
 */
#include "error/error.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>

namespace wardline::error {
namespace {

TEST(ErrorTest, EachKindHasItsStatusCodeAndText) {
  struct Case {
    Error error;
    unsigned status;
    std::string_view code;
    std::string_view text;
  };
  const Case cases[] = {
      {Error::upstream("m"), 502, "UPSTREAM_ERROR", "Upstream error: m"},
      {Error::config("Invalid configuration: x", "Validation(\"x\")"), 500, "CONFIG_ERROR",
       "Configuration error: Invalid configuration: x"},
      {Error::io(IoError{std::make_error_code(std::errc::address_in_use), "m"}), 500, "IO_ERROR", "IO error: m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(c.error.status(), c.status);
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.text(), c.text);
  }
  EXPECT_EQ(Error::upstream("").text(), "Upstream error: ");
}

TEST(ErrorTest, DebugFormNamesKindAndPayload) {
  // A plain message is quoted in the debug form, and the quotes inside it are escaped.
  EXPECT_EQ(Error::upstream("a \"b\"").debug(), R"(Upstream("a \"b\""))");
  // debug() wraps the second argument as it stands, without quoting it again; text() is built from
  // the first.
  EXPECT_EQ(Error::config("Invalid configuration: Invalid bind address: invalid socket address syntax",
                          R"(Validation("Invalid bind address: invalid socket address syntax"))")
                .debug(),
            R"(Config(Validation("Invalid bind address: invalid socket address syntax")))");
  // The number 98 is EADDRINUSE on common Linux platforms, so this check depends on the platform.
  // The wording after "message: " is left open.
  const auto io = Error::io(IoError{std::make_error_code(std::errc::address_in_use), {}});
  EXPECT_TRUE(io.debug().starts_with("Io(Os { code: 98, kind: AddrInUse, message: ")) << io.debug();
}

// Codes without a name of their own read "Other" here, unlike the
// configuration loader's "Uncategorized".
TEST(ErrorTest, IoDebugNamesTheErrnoKind) {
  struct Case {
    int code;
    std::string_view kind;
  };
  const Case cases[] = {{EADDRNOTAVAIL, "AddrNotAvailable"}, {EMFILE, "Uncategorized"}, {EDOM, "Other"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const IoError io{std::error_code(c.code, std::system_category()), {}};
    // Doubled braces are how fmt writes a literal brace.
    EXPECT_TRUE(io.debug().starts_with(fmt::format("Os {{ code: {}, kind: {}, ", c.code, c.kind))) << io.debug();
  }
  // Without an error code there is no number to show, so the Custom form carries the quoted
  // message instead.
  EXPECT_EQ((IoError{{}, "gone \"x\""}.debug()), R"(Custom { kind: Other, error: "gone \"x\"" })");
}

}  // namespace
}  // namespace wardline::error
