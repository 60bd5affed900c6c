/*
 * Pulls two token counts out of a JSON body in one pass, checking the rest as it skips it. One
 * Reader carries the position through the nested calls, and each helper must consume exactly one
 * value. Members go in a fixed order: next_key, read_key, object_colon, then the value. False
 * means the walk stops.
 */
#include "json/usage_scan.hpp"

#include "json/reader.hpp"

namespace wardline::json {

namespace {

// Reads a token count: a non-negative integer, else absent.
bool read_count(Reader& r, std::optional<std::uint64_t>& out) {
  const int c = r.skip_whitespace();
  out.reset();
  // A minus sign goes to read_number too: -1 is consumed as a number, but its kind leaves the
  // count absent.
  if (c == '-' || (c >= '0' && c <= '9')) {
    Number n;
    if (!r.read_number(n)) {
      return false;
    }
    if (n.kind == Number::Kind::Unsigned) {
      out = n.u;
    }
    return true;
  }
  return r.skip_value();
}

// Reads the value of "usage"; a later "usage" replaces what an earlier one said.
bool read_usage(Reader& r, UsageScan& scan) {
  // Cleared before the type is known, so {"prompt_tokens":5} followed by a later "usage":null ends
  // with no counts.
  scan.prompt_tokens.reset();
  scan.completion_tokens.reset();
  if (r.skip_whitespace() != '{') {
    return r.skip_value();
  }
  if (!r.enter()) {
    return false;
  }
  bool first = true;
  for (;;) {
    bool has = false;
    if (!r.next_key(first, has)) {
      return false;
    }
    if (!has) {
      break;
    }
    std::string_view key;
    if (!r.read_key(key)) {
      return false;
    }
    std::optional<std::uint64_t>* target = nullptr;
    if (key == "prompt_tokens") {
      target = &scan.prompt_tokens;
    } else if (key == "completion_tokens") {
      target = &scan.completion_tokens;
    }
    if (!r.object_colon()) {
      return false;
    }
    if (!(target != nullptr ? read_count(r, *target) : r.skip_value())) {
      return false;
    }
  }
  r.close();
  return true;
}

// A top-level array or scalar is read through as well, and can pass with both counts absent.
bool read_document(Reader& r, UsageScan& scan) {
  if (r.skip_whitespace() != '{') {
    return r.skip_value();
  }
  if (!r.enter()) {
    return false;
  }
  bool first = true;
  for (;;) {
    bool has = false;
    if (!r.next_key(first, has)) {
      return false;
    }
    if (!has) {
      break;
    }
    std::string_view key;
    if (!r.read_key(key)) {
      return false;
    }
    const bool usage = key == "usage";
    if (!r.object_colon()) {
      return false;
    }
    if (!(usage ? read_usage(r, scan) : r.skip_value())) {
      return false;
    }
  }
  r.close();
  return true;
}

}  // namespace

UsageScan scan_usage(std::string_view bytes) noexcept {
  UsageScan scan;
  try {
    Reader reader(bytes);
    // Anything but whitespace after the document rejects it.
    if (read_document(reader, scan) && reader.skip_whitespace() == Reader::kEnd) {
      scan.is_json = true;
      return scan;
    }
  } catch (...) {
    // Only allocation can fail here; such a body counts as no JSON.
  }
  // A fresh result drops counts stored before the failure.
  return UsageScan{};
}

}  // namespace wardline::json
