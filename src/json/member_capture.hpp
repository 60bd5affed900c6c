#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wardline::json {

// Follows a JSON document fed in pieces and keeps the text of one member
// found by its path of object keys from the top ({"usage"}, or {"response",
// "usage"}), without holding the document: an answer of tens of megabytes is
// read once, byte by byte, and only the member's own text (up to `max_bytes`)
// is kept. A later member of the same path replaces an earlier one. The
// document is not validated: the text found is what a parser reads next.
class MemberCapture {
 public:
  explicit MemberCapture(std::vector<std::string> path, std::size_t max_bytes = 4096);

  void feed(std::string_view bytes);
  // The text of the member's value, when one was read whole within the limit.
  const std::optional<std::string>& value() const { return value_; }
  // Starts over for the next document.
  void reset();

 private:
  void structural(char c);
  void end_capture();

  std::vector<std::string> path_;
  std::size_t max_bytes_;
  // Kind of each open container: 'o' object, 'a' array. Deeper documents
  // than kMaxDepth are followed no further.
  static constexpr std::size_t kMaxDepth = 256;
  std::vector<char> open_;
  std::size_t matched_ = 0;  // keys of the path matched by the open objects
  bool lost_ = false;        // too deep to follow
  bool in_string_ = false;
  bool escape_ = false;
  bool in_key_ = false;
  bool expect_key_ = false;
  bool after_key_ = false;    // a key was read; its colon comes next
  bool key_on_path_ = false;  // ... and it is the next key of the path
  bool descend_ = false;      // the value that begins next is an object on the path
  std::string key_;
  bool capturing_ = false;
  std::size_t capture_depth_ = 0;
  bool overflow_ = false;
  std::string capture_;
  std::optional<std::string> value_;
};

// Token counts read from a usage object, whichever names it uses
// ("prompt_tokens"/"completion_tokens" or "input_tokens"/"output_tokens").
// The cache counts are those the Anthropic Messages API reports apart from
// its input ("cache_read_input_tokens", "cache_creation_input_tokens").
// OpenAI's "cached_tokens" (under "prompt_tokens_details" or
// "input_tokens_details") are a part of the input it reports, not tokens
// beside it: they are left there and not read as cache reads, so that the
// cache counts mean one thing whoever reported them.
struct TokenUsage {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t cache_read = 0;
  std::uint64_t cache_write = 0;
  bool operator==(const TokenUsage&) const = default;
};
std::optional<TokenUsage> token_usage(std::string_view usage_json);
// The counts that a usage object names replace those of `usage`, the others
// stay: a Messages stream reports its input in message_start and its output
// (with the input again, in later API versions) in message_delta. False, and
// `usage` unchanged, when it names none.
bool update_token_usage(TokenUsage& usage, std::string_view usage_json);

}  // namespace wardline::json
