/*
 * Picks one member's text out of a JSON stream and reads token counts from such text. feed() walks
 * the bytes, handling strings itself and passing each structural character to structural(), which
 * tracks the open containers, matches keys against the path and starts or ends a capture. The
 * state lives in the members between calls, so a key or value may be split across pieces, and
 * reset() must come before the next document. update_token_usage() parses a complete usage object
 * and merges its counts.
 */
#include "json/member_capture.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "json/reader.hpp"

namespace wardline::json {
namespace {

// Keys longer than this match no path and are not kept whole.
constexpr std::size_t kMaxKeyBytes = 64;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The bytes that can change the state outside a string; numbers, literals
// and white space between them are passed over as runs.
constexpr auto kStructural = [] {
  std::array<bool, 256> table{};
  // Looping over the bare literal would also mark its terminating zero byte.
  for (unsigned char c : std::string_view("\"{}[],:")) {
    table[c] = true;
  }
  return table;
}();

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && is_blank(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

// A member stored as anything but an unsigned integer counts as absent, while a stored 0 counts as
// present.
std::optional<std::uint64_t> count_of(const Value& usage, std::string_view name) {
  const Value* v = usage.find(name);
  if (v == nullptr) {
    return std::nullopt;
  }
  if (const auto* n = std::get_if<std::uint64_t>(&v->storage())) {
    return *n;
  }
  return std::nullopt;
}

}  // namespace

MemberCapture::MemberCapture(std::vector<std::string> path, std::size_t max_bytes)
    : path_(std::move(path)), max_bytes_(max_bytes) {}

// The path and the limit stay; capture_depth_ needs no reset because it is set whenever a capture
// starts.
void MemberCapture::reset() {
  open_.clear();
  matched_ = 0;
  lost_ = false;
  in_string_ = escape_ = in_key_ = expect_key_ = after_key_ = key_on_path_ = descend_ = false;
  key_.clear();
  capturing_ = false;
  overflow_ = false;
  capture_.clear();
  value_.reset();
}

void MemberCapture::end_capture() {
  capturing_ = false;
  if (!overflow_) {
    // The value is copied out before capture_ is cleared, since trimmed() only returns a view into
    // it. After an overflow this is skipped and an earlier value stays.
    value_.emplace(trimmed(capture_));
  }
  capture_.clear();
  overflow_ = false;
}

void MemberCapture::structural(char c) {
  if (capturing_) {
    // Back at the depth where the capture began, these characters belong to the enclosing
    // container, so they end the value and are not part of it. The brace that closes a captured
    // object arrives one level deeper and is kept.
    if (open_.size() == capture_depth_ && (c == ',' || c == '}' || c == ']')) {
      end_capture();
    } else if (!overflow_) {
      if (capture_.size() < max_bytes_) {
        capture_ += c;
      } else {
        overflow_ = true;
        capture_.clear();
      }
    }
  }
  switch (c) {
    case '"':
      in_string_ = true;
      descend_ = false;
      if (expect_key_) {
        in_key_ = true;
        expect_key_ = false;
        key_.clear();
      }
      break;
    case ':':
      if (after_key_) {
        after_key_ = false;
        if (key_on_path_) {
          // With the path {"response", "usage"}, the colon after "response" sets descend_ and the
          // one after "usage" starts the capture.
          if (matched_ + 1 == path_.size()) {
            capturing_ = true;
            capture_depth_ = open_.size();
            capture_.clear();
            overflow_ = false;
          } else {
            descend_ = true;
          }
        }
        key_on_path_ = false;
      }
      break;
    case '{':
    case '[':
      // feed() stops for good here until reset(); a value captured earlier stays available.
      if (open_.size() >= kMaxDepth) {
        lost_ = true;
        return;
      }
      open_.push_back(c == '{' ? 'o' : 'a');
      expect_key_ = c == '{';
      // An array does not advance the match, so objects inside it can never be on the path.
      if (descend_ && c == '{') {
        ++matched_;
      }
      descend_ = false;
      break;
    case '}':
    case ']':
      if (!open_.empty()) {
        // The outermost container was not entered through a key; without the size check, closing
        // it would wrap matched_ below zero.
        if (open_.size() > 1 && matched_ == open_.size() - 1) {
          --matched_;
        }
        open_.pop_back();
      }
      expect_key_ = false;
      descend_ = false;
      break;
    case ',':
      // After a comma a string is a key only in an object; in an array it is a value.
      expect_key_ = !open_.empty() && open_.back() == 'o';
      descend_ = false;
      break;
    default:
      if (!is_blank(c)) {
        descend_ = false;
      }
      break;
  }
}

void MemberCapture::feed(std::string_view bytes) {
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  while (p < end && !lost_) {
    if (!in_string_) {
      const char* stop = p;
      while (stop < end && !kStructural[static_cast<unsigned char>(*stop)]) {
        ++stop;
      }
      if (stop > p) {
        const std::string_view run(p, static_cast<std::size_t>(stop - p));
        // Blanks may stand between the colon and the brace, but a number or literal means there is
        // no object to enter.
        if (descend_ && run.find_first_not_of(" \t\r\n") != std::string_view::npos) {
          descend_ = false;
        }
        if (capturing_ && !overflow_) {
          // The limit counts the blanks around the value too, as trimming comes only at the end.
          // Once exceeded, overflow_ keeps later pieces from being stored as a fragment.
          if (capture_.size() + run.size() <= max_bytes_) {
            capture_ += run;
          } else {
            overflow_ = true;
            capture_.clear();
          }
        }
        p = stop;
        continue;
      }
      structural(*p++);
      continue;
    }
    // Inside a string only a quote or a backslash matters.
    const char* stop = p;
    if (!escape_) {
      while (stop < end && *stop != '"' && *stop != '\\') {
        ++stop;
      }
    } else {
      ++stop;  // the escaped character
    }
    const bool closes = !escape_ && stop < end && *stop == '"';
    const bool escapes = !escape_ && stop < end && *stop == '\\';
    const char* const piece_end = stop < end ? stop + 1 : stop;
    const std::string_view piece(p, static_cast<std::size_t>(piece_end - p));
    if (capturing_ && !overflow_) {
      if (capture_.size() + piece.size() <= max_bytes_) {
        capture_ += piece;
      } else {
        overflow_ = true;
        capture_.clear();
      }
    }
    if (in_key_ && key_.size() <= kMaxKeyBytes) {
      const std::string_view text = closes ? piece.substr(0, piece.size() - 1) : piece;
      // Keeps up to 65 bytes, one over the limit, so that an 80-byte key cannot pass for a path
      // key equal to its first 64.
      key_ += text.substr(0, std::min(text.size(), kMaxKeyBytes + 1 - key_.size()));
    }
    escape_ = escapes;
    p = piece_end;
    if (closes) {
      in_string_ = false;
      if (in_key_) {
        in_key_ = false;
        after_key_ = true;
        // The depth test demands that each container around the key is on the path: a "usage"
        // nested in some other member of "response" has three open containers but only one match.
        // Keys are compared as written, with escapes left undecoded.
        key_on_path_ = !open_.empty() && open_.back() == 'o' && matched_ + 1 == open_.size() &&
                       matched_ < path_.size() && key_ == path_[matched_];
      }
    }
  }
}

bool update_token_usage(TokenUsage& usage, std::string_view usage_json) {
  const auto value = parse(usage_json);
  if (!value || !value->is_object()) {
    return false;
  }
  auto input = count_of(*value, "prompt_tokens");
  auto output = count_of(*value, "completion_tokens");
  // The second pair of names is tried only when neither of the first was found, so the two styles
  // are never mixed.
  if (!input && !output) {
    input = count_of(*value, "input_tokens");
    output = count_of(*value, "output_tokens");
  }
  const auto cache_read = count_of(*value, "cache_read_input_tokens");
  const auto cache_write = count_of(*value, "cache_creation_input_tokens");
  if (!input && !output && !cache_read && !cache_write) {
    return false;
  }
  // Nothing is written before this point, so a false return leaves usage as it was. With input 25
  // and output 1 held, {"output_tokens": 15} gives 25 and 15.
  usage.input = input.value_or(usage.input);
  usage.output = output.value_or(usage.output);
  usage.cache_read = cache_read.value_or(usage.cache_read);
  usage.cache_write = cache_write.value_or(usage.cache_write);
  return true;
}

// Starts from zeros, so a count the object does not name comes back as 0.
std::optional<TokenUsage> token_usage(std::string_view usage_json) {
  TokenUsage usage;
  if (!update_token_usage(usage, usage_json)) {
    return std::nullopt;
  }
  return usage;
}

}  // namespace wardline::json
