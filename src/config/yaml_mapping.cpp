// The mapping layer between yaml-cpp's node tree and Config. yaml-cpp only
// builds the tree: it resolves anchors and aliases but keeps repeated keys and
// leaves merge keys ("<<") as ordinary entries. This layer matches keys
// exactly, ignores keys it does not know, reports repeated and missing keys,
// applies merge keys and converts scalars by the YAML 1.2 core schema, with
// messages that name the key path, the expected type and the position.

#include "config/yaml_mapping.hpp"

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/debug_quote.hpp"
#include "base/utf8.hpp"

namespace wardline::config::detail {
namespace {

// Merge keys may refer to mappings that merge further mappings; these bound
// the nesting and the entries read from merged mappings, so that aliases
// cannot make the work explode.
constexpr std::size_t kMaxMergeDepth = 32;
constexpr std::size_t kMergeBudget = 50'000;
// Scalars quoted back in messages are cut to this many bytes.
constexpr std::size_t kEchoLimit = 64;

// The long form to which yaml-cpp resolves the `!!str` shorthand.
const std::string kTagStr = "tag:yaml.org,2002:str";

// The message already includes the key path; the mark stays null when no position is known, and
// to_config_error() then leaves the position out.
struct ReadError {
  std::string message;
  YAML::Mark mark = YAML::Mark::null_mark();
};

using Result = std::optional<ReadError>;  // empty on success

std::string at_path(const std::string& path, std::string_view message) {
  // The root mapping has an empty path, so its messages carry no prefix.
  return path.empty() ? std::string(message) : fmt::format("{}: {}", path, message);
}

ReadError error_at(const std::string& path, std::string_view message, const YAML::Mark& mark) {
  return {at_path(path, message), mark};
}

// yaml-cpp gives an empty value the position of the next token; the key's
// position is the more helpful one then.
YAML::Mark position_of(const YAML::Node& value, const YAML::Mark& key_mark) {
  return value.IsNull() || value.Mark().is_null() ? key_mark : value.Mark();
}

std::string echo(std::string_view text) {
  if (text.size() <= kEchoLimit) {
    return std::string(text);
  }
  // The dots come on top of the limit, while a text of exactly 64 bytes is returned whole.
  return std::string(base::cut_utf8(text, kEchoLimit)) + "...";
}

// ---- Scalars by the YAML 1.2 core schema ----

enum class ScalarKind { Null, Bool, Int, Float, String };

bool is_digits(std::string_view s, bool (*digit)(char)) {
  // Refusing the empty string is what keeps "0x", "-" and "1e" from counting as numbers, since
  // their callers pass on what follows the prefix, sign or exponent letter.
  if (s.empty()) {
    return false;
  }
  for (char c : s) {
    if (!digit(c)) {
      return false;
    }
  }
  return true;
}

bool dec_digit(char c) { return c >= '0' && c <= '9'; }
bool oct_digit(char c) { return c >= '0' && c <= '7'; }
bool hex_digit(char c) { return dec_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string_view strip_sign(std::string_view s) {
  // One sign at most is removed, so "--1" becomes "-1" and then fails the digit test.
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    s.remove_prefix(1);
  }
  return s;
}

bool is_bool_text(std::string_view s) {
  // Other spellings such as "yes", "on" or "tRUE" remain strings. The boolean reader looks at the
  // first letter alone and depends on this list staying limited to words for true and false.
  return s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE";
}

// Judges the form and not the size, so a number of 30 digits is still an integer here and is
// refused later by the reader. Prefixed forms take no sign: "-0x1F" goes to the decimal test,
// fails at the 'x' and ends up as a string. A leading zero does not mean octal: "010" is ten.
bool is_int_text(std::string_view s) {
  if (s.starts_with("0o")) {
    return is_digits(s.substr(2), oct_digit);
  }
  if (s.starts_with("0x")) {
    return is_digits(s.substr(2), hex_digit);
  }
  return is_digits(strip_sign(s), dec_digit);
}

bool is_special_float(std::string_view s) {
  const std::string_view body = strip_sign(s);
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return true;
  }
  // This compares the unstripped text because NaN takes no sign in the core schema: "-.nan" is a
  // string, while "-.inf" is a number.
  return s == ".nan" || s == ".NaN" || s == ".NAN";
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool is_float_text(std::string_view s) {
  // The scan below would refuse ".inf" and ".nan" for lack of digits, so they are settled first.
  if (is_special_float(s)) {
    return true;
  }
  std::string_view rest = strip_sign(s);
  std::size_t i = 0;
  std::size_t int_digits = 0;
  while (i < rest.size() && dec_digit(rest[i])) {
    ++i, ++int_digits;
  }
  std::size_t frac_digits = 0;
  if (i < rest.size() && rest[i] == '.') {
    ++i;
    while (i < rest.size() && dec_digit(rest[i])) {
      ++i, ++frac_digits;
    }
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, "." and ".e5" do not.
  if (int_digits == 0 && frac_digits == 0) {
    return false;
  }
  if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    ++i;
    if (i < rest.size() && (rest[i] == '-' || rest[i] == '+')) {
      ++i;
    }
    // The digit test covers the whole tail, so "1e5x" and "1e+" fail here and the end check below
    // is not needed on this branch. For "-1.5e3" the sign is stripped, i stops at 3 on the 'e',
    // and the tail "3" passes.
    if (!is_digits(rest.substr(i), dec_digit)) {
      return false;
    }
    return true;
  }
  // Leftover text such as the second point in "1.2.3" makes the value a string.
  return i == rest.size();
}

// Decides the type of a null or scalar node; callers sort out maps and sequences first. The tag is
// tested before the text, so a quoted "512" is a string and does not satisfy a number field. Tags
// other than the two tested have no effect, and the text decides.
ScalarKind classify(const YAML::Node& node) {
  if (node.IsNull()) {
    return ScalarKind::Null;
  }
  const std::string& tag = node.Tag();
  // Quoted scalars carry the tag "!", and an explicit !!str makes text too.
  if (tag == "!" || tag == kTagStr) {
    return ScalarKind::String;
  }
  const std::string& s = node.Scalar();
  if (is_bool_text(s)) {
    return ScalarKind::Bool;
  }
  // Integers must be tested before floats, because is_float_text() accepts plain digits as well.
  if (is_int_text(s)) {
    return ScalarKind::Int;
  }
  if (is_float_text(s)) {
    return ScalarKind::Float;
  }
  return ScalarKind::String;
}

// How a found value is named in "invalid type" messages.
std::string describe(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Null:
      return "null";
    case YAML::NodeType::Map:
      return "map";
    case YAML::NodeType::Sequence:
      return "sequence";
    case YAML::NodeType::Undefined:
      return "undefined value";
    case YAML::NodeType::Scalar:
      break;
  }
  const std::string& s = node.Scalar();
  // Only scalars get this far. Booleans need no echo() because the accepted spellings have at most
  // five characters.
  switch (classify(node)) {
    case ScalarKind::Bool:
      return fmt::format("boolean `{}`", s);
    case ScalarKind::Int:
      return fmt::format("integer `{}`", echo(s));
    case ScalarKind::Float:
      return fmt::format("floating point `{}`", echo(s));
    default:
      return fmt::format("string {}", base::debug_quote(echo(s)));
  }
}

ReadError type_error(const YAML::Node& value, const YAML::Mark& key_mark, const std::string& path,
                     std::string_view expected) {
  // position_of() makes an error about an empty value point at its key instead of at whatever
  // token comes next.
  return error_at(path, fmt::format("invalid type: {}, expected {}", describe(value), expected),
                  position_of(value, key_mark));
}

// Magnitude of an integer scalar; nullopt when it does not fit 64 bits.
std::optional<std::uint64_t> integer_magnitude(std::string_view s, bool& negative) {
  // Set on every call, so the caller's flag is valid even when the result is nullopt.
  negative = false;
  int base = 10;
  if (s.starts_with("0o")) {
    base = 8, s.remove_prefix(2);
  } else if (s.starts_with("0x")) {
    base = 16, s.remove_prefix(2);
  } else if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    // from_chars() accepts neither a '+' nor a base prefix, and no '-' for unsigned types, so sign
    // and prefix have to be gone before the call. "0x1F" becomes "1F" in base 16, which is 31.
    s.remove_prefix(1);
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
  // Both tests count: ec reports a value beyond 64 bits, such as 18446744073709551616, and the end
  // pointer reports text that was not consumed.
  if (ec != std::errc() || end != s.data() + s.size()) {
    return std::nullopt;
  }
  return value;
}

// ---- Values ----

Result read_value(const YAML::Node& node, const YAML::Mark& key_mark, const std::string& path, std::string& out) {
  // The text is taken whatever it looks like, so an unquoted 123 or true is a valid string value.
  // Null is not a scalar and is refused; the optional overload below accepts it.
  if (!node.IsScalar()) {
    return type_error(node, key_mark, path, "a string");
  }
  out = node.Scalar();
  return std::nullopt;
}

Result read_value(const YAML::Node& node, const YAML::Mark& key_mark, const std::string& path,
                  std::optional<std::string>& out) {
  // An explicit null clears a default that was already in `out`, whereas leaving the key out keeps
  // it.
  if (node.IsNull()) {
    out.reset();
    return std::nullopt;
  }
  std::string text;
  // Reading into a local leaves `out` unchanged on failure.
  if (auto error = read_value(node, key_mark, path, text)) {
    return error;
  }
  out = std::move(text);
  return std::nullopt;
}

Result read_value(const YAML::Node& node, const YAML::Mark& key_mark, const std::string& path, bool& out) {
  if (!node.IsScalar() || classify(node) != ScalarKind::Bool) {
    return type_error(node, key_mark, path, "a boolean");
  }
  // classify() has already limited the text to six spellings, so the first letter settles the
  // value.
  out = node.Scalar()[0] == 't' || node.Scalar()[0] == 'T';
  return std::nullopt;
}

template <class Unsigned>
Result read_unsigned(const YAML::Node& node, const YAML::Mark& key_mark, const std::string& path, Unsigned& out,
                     std::string_view type_name) {
  // A float form such as 1.0 is a type error even though its value is whole; a number that has the
  // right form but does not fit gets the "invalid value" message below.
  if (!node.IsScalar() || classify(node) != ScalarKind::Int) {
    return type_error(node, key_mark, path, type_name);
  }
  bool negative = false;
  const auto magnitude = integer_magnitude(node.Scalar(), negative);
  // "-0" is accepted as 0 and "-1" is refused. For the u8 type 255 fits and 256 does not, which
  // also means that the cast below cannot cut off bits.
  const bool fits = magnitude && (!negative || *magnitude == 0) && *magnitude <= std::numeric_limits<Unsigned>::max();
  if (!fits) {
    return error_at(path, fmt::format("invalid value: integer `{}`, expected {}", echo(node.Scalar()), type_name),
                    node.Mark());
  }
  out = static_cast<Unsigned>(*magnitude);
  return std::nullopt;
}

Result read_value(const YAML::Node& node, const YAML::Mark& key_mark, const std::string& path, std::uint64_t& out) {
  return read_unsigned(node, key_mark, path, out, "u64");
}
Result read_value(const YAML::Node& node, const YAML::Mark& key_mark, const std::string& path, std::uint32_t& out) {
  return read_unsigned(node, key_mark, path, out, "u32");
}
Result read_value(const YAML::Node& node, const YAML::Mark& key_mark, const std::string& path, std::uint8_t& out) {
  return read_unsigned(node, key_mark, path, out, "u8");
}

// Integers are accepted for floats.
template <class Floating>
Result read_floating(const YAML::Node& node, const YAML::Mark& key_mark, const std::string& path, Floating& out,
                     std::string_view type_name) {
  // classify() is called for scalars alone; maps and sequences get a placeholder kind and fail the
  // next test.
  const ScalarKind kind = node.IsScalar() ? classify(node) : ScalarKind::Null;
  if (!node.IsScalar() || (kind != ScalarKind::Int && kind != ScalarKind::Float)) {
    return type_error(node, key_mark, path, type_name);
  }
  const std::string& s = node.Scalar();
  const auto out_of_range = [&] {
    return error_at(path, fmt::format("invalid value: number `{}` is out of range, expected {}", echo(s), type_name),
                    node.Mark());
  };
  double value = 0;
  if (is_special_float(s)) {
    const bool nan = s[1] == 'n' || s[1] == 'N';  // ".nan" has no sign
    // For "-.inf" and "+.inf" the character at index 1 is the point, so they take the infinity
    // branch, and the sign is applied afterwards.
    value = nan ? std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::infinity();
    if (s[0] == '-') {
      value = -value;
    }
  } else if (kind == ScalarKind::Int && (s.starts_with("0o") || s.starts_with("0x"))) {
    // Octal needs this path because strtod() would stop at the 'o'. Prefixed integers are
    // therefore limited to 64 bits, while a longer decimal integer goes to strtod() and is merely
    // rounded.
    bool negative = false;
    const auto magnitude = integer_magnitude(s, negative);
    if (!magnitude) {
      return out_of_range();
    }
    value = static_cast<double>(*magnitude);
  } else {
    // strtod under the "C" locale, which the program never changes; it
    // reports overflow as ERANGE with an infinite result.
    errno = 0;
    char* end = nullptr;
    value = std::strtod(s.c_str(), &end);
    // ERANGE can also signal underflow, so the infinity test is needed to let a tiny value such as
    // 1e-400 through as zero or nearly zero.
    if (end != s.c_str() + s.size() || (errno == ERANGE && std::isinf(value))) {
      return out_of_range();
    }
  }
  // Guards the narrowing cast, which is undefined for a finite value outside the range of the
  // target: 1e39 fits a double but not a float. Infinity and NaN skip the test and are stored;
  // whether a setting allows them is decided in validate().
  if (std::isfinite(value) && std::fabs(value) > static_cast<double>(std::numeric_limits<Floating>::max())) {
    return out_of_range();
  }
  out = static_cast<Floating>(value);
  return std::nullopt;
}

Result read_value(const YAML::Node& node, const YAML::Mark& key_mark, const std::string& path, float& out) {
  return read_floating(node, key_mark, path, out, "f32");
}
Result read_value(const YAML::Node& node, const YAML::Mark& key_mark, const std::string& path, double& out) {
  return read_floating(node, key_mark, path, out, "f64");
}

Result read_value(const YAML::Node& node, const YAML::Mark& key_mark, const std::string& path,
                  std::optional<double>& out) {
  // Null makes the price absent, which is not the same as a price of 0.
  if (node.IsNull()) {
    out.reset();
    return std::nullopt;
  }
  double value = 0;
  if (auto error = read_value(node, key_mark, path, value)) {
    return error;
  }
  out = value;
  return std::nullopt;
}

Result read_value(const YAML::Node& node, const YAML::Mark& key_mark, const std::string& path,
                  std::vector<std::string>& out) {
  // A key with an empty value is null and is refused here; an explicit `[]` is the way to clear a
  // default list.
  if (!node.IsSequence()) {
    return type_error(node, key_mark, path, "a sequence");
  }
  // The list from the document replaces the default one and does not extend it, and `out` changes
  // only once the last item has been read.
  std::vector<std::string> items;
  items.reserve(node.size());
  std::size_t index = 0;
  for (const auto& item : node) {
    std::string text;
    // The index goes into the path, giving for example `server.allowed_hosts[2]`. An empty item
    // has no useful position, so the sequence's own mark stands in for the key's.
    if (auto error = read_value(item, node.Mark(), fmt::format("{}[{}]", path, index), text)) {
      return error;
    }
    items.push_back(std::move(text));
    ++index;
  }
  out = std::move(items);
  return std::nullopt;
}

// ---- Records ----

using FieldReader = std::function<Result(const YAML::Node& value, const YAML::Mark& key_mark, const std::string& path)>;

// Ties a key name to the code that stores its value. The name is a view, so it must refer to text
// that outlives the rule; the rules here use string literals.
struct FieldRule {
  std::string_view name;
  FieldReader read;
  bool required = false;
};

// The type of `out` picks the read_value() overload. The rule keeps a reference to `out`, which
// must stay in place for as long as the rule is used. An overload for a further standard type has
// to be declared above this template, or the call will not find it.
template <class T>
FieldRule field(std::string_view name, T& out) {
  return {name, [&out](const YAML::Node& value, const YAML::Mark& key_mark, const std::string& path) {
            return read_value(value, key_mark, path, out);
          }};
}

template <class T>
FieldRule required_field(std::string_view name, T& out) {
  // Required means that the key is present. Whether its value is acceptable remains the reader's
  // business, so an empty string passes here and is left to validate().
  FieldRule rule = field(name, out);
  rule.required = true;
  return rule;
}

// One known key of a mapping, after merge keys are applied.
struct Entry {
  // Index into the rule list passed to collect(), not a position in the document. The key node is
  // kept for its mark, which error messages use.
  std::size_t field;
  YAML::Node key;
  YAML::Node value;
};

// Reads one document into a Config. read_config() builds the table of rules, and read_struct()
// applies such a table to a mapping after collect() has resolved its merge keys; nested sections
// come back to read_struct() through their rules. The rules capture `this`, so they must not
// outlive the mapper.
class Mapper {
 public:
  Result read_config(const YAML::Node& root, Config& config);

 private:
  Result read_struct(const YAML::Node& node, const YAML::Mark& key_mark, const std::string& path,
                     std::string_view type_name, std::span<const FieldRule> fields);
  Result collect(const YAML::Node& map, const std::string& path, std::span<const FieldRule> fields,
                 std::vector<YAML::Node>& stack, std::vector<Entry>& out);
  Result read_upstreams(const YAML::Node& node, const YAML::Mark& key_mark, const std::string& path,
                        std::vector<UpstreamConfig>& out);
  Result read_pricing(const YAML::Node& node, const YAML::Mark& key_mark, const std::string& path,
                      std::vector<PriceConfig>& out);

  // Shared by the whole document and not refilled between sections, so many moderate merges add
  // up. map_yaml() creates a new mapper for each call.
  std::size_t budget_ = kMergeBudget;
};

// Gathers the known keys of `map` in document order, then those that its
// merge keys bring in and that are not set yet (earlier sources win over
// later ones). A repeated key of one mapping is kept twice so that the caller
// reports it.
Result Mapper::collect(const YAML::Node& map, const std::string& path, std::span<const FieldRule> fields,
                       std::vector<YAML::Node>& stack, std::vector<Entry>& out) {
  // The stack includes the mapping being read, so its size is the merge depth plus one: 31 nested
  // merges pass, and the 32nd makes the size 33 and fails.
  if (stack.size() > kMaxMergeDepth) {
    return error_at(path, "merge keys are nested too deeply", map.Mark());
  }
  std::vector<YAML::Node> merges;
  const std::size_t first = out.size();
  // A stack of one means that this is the mapping being read itself, whose own entries are not
  // charged to the budget.
  const bool merged = stack.size() > 1;
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (merged) {
      // The charge comes before the key is looked at, so unknown keys use up the budget too.
      if (budget_ == 0) {
        return error_at(path, "merge keys expand to too many entries", map.Mark());
      }
      --budget_;
    }
    // The iterator hands out a temporary pair: copy the node handles.
    const YAML::Node key = it->first;
    const YAML::Node value = it->second;
    if (!key.IsScalar()) {
      continue;
    }
    // The tag "?" marks a plain scalar; a quoted "<<" is an ordinary key. Merges are set aside
    // until the loop is done, so the mapping's own keys win even when they are written below the
    // merge key.
    if (key.Scalar() == "<<" && key.Tag() == "?") {
      merges.push_back(value);
      continue;
    }
    for (std::size_t f = 0; f < fields.size(); ++f) {
      // Names must match exactly, including case. A key that matches no rule is dropped without a
      // message, even when it is repeated.
      if (fields[f].name == key.Scalar()) {
        out.push_back({f, key, value});
        break;
      }
    }
  }

  std::vector<bool> taken(fields.size(), false);
  for (std::size_t i = first; i < out.size(); ++i) {
    // The mapping's own keys are marked before the first merge, so that a merged value cannot
    // replace one of them.
    taken[out[i].field] = true;
  }
  const auto merge_one = [&](const YAML::Node& source) -> Result {
    if (!source.IsMap()) {
      return error_at(path, fmt::format("invalid type: {}, expected a mapping to merge", describe(source)),
                      source.Mark());
    }
    for (const auto& open : stack) {
      // is() compares node identity, which an alias shares with its anchor. Without this check a
      // mapping that merges itself would recurse until the depth limit and get a less helpful
      // message.
      if (open.is(source)) {
        return error_at(path, "a merge key refers to a mapping that contains it", source.Mark());
      }
    }
    std::vector<Entry> merged;
    // The source stays on the stack while its own merge keys are followed, and it is taken off
    // before the error check so that both outcomes leave the stack as it was.
    stack.push_back(source);
    Result error = collect(source, path, fields, stack, merged);
    stack.pop_back();
    if (error) {
      return error;
    }
    // Entries are tested against the state from before this source. With {a: 1, a: 2} both entries
    // get through and read_struct() reports the duplicate; updating `taken` directly would
    // silently drop the second.
    std::vector<bool> now_taken = taken;
    for (auto& entry : merged) {
      if (!taken[entry.field]) {
        now_taken[entry.field] = true;
        out.push_back(std::move(entry));
      }
    }
    taken = std::move(now_taken);
    return std::nullopt;
  };
  for (const auto& merge : merges) {
    if (merge.IsSequence()) {
      // Sources are merged in list order and the first to set a key wins: in `<<: [*a, *b]` a key
      // found in both comes from *a. Merging is shallow, so a nested section is taken whole from
      // one source and not combined.
      for (const auto& source : merge) {
        if (auto error = merge_one(source)) {
          return error;
        }
      }
    } else if (auto error = merge_one(merge)) {
      return error;
    }
  }
  return std::nullopt;
}

Result Mapper::read_struct(const YAML::Node& node, const YAML::Mark& key_mark, const std::string& path,
                           std::string_view type_name, std::span<const FieldRule> fields) {
  // A section name with nothing after it is null and is refused here; `{}` is accepted and keeps
  // the defaults.
  if (!node.IsMap()) {
    return type_error(node, key_mark, path, fmt::format("struct {}", type_name));
  }
  std::vector<Entry> entries;
  // Starting with the node itself lets collect() notice a merge key that leads back to it.
  std::vector<YAML::Node> stack{node};
  if (auto error = collect(node, path, fields, stack, entries)) {
    return error;
  }
  std::vector<bool> seen(fields.size(), false);
  for (const auto& entry : entries) {
    const FieldRule& rule = fields[entry.field];
    // The first value is already stored by the time its duplicate is found. That does no harm
    // because map_yaml() discards the Config on failure.
    if (seen[entry.field]) {
      return error_at(path, fmt::format("duplicate field `{}`", rule.name), entry.key.Mark());
    }
    seen[entry.field] = true;
    // Builds the dotted path step by step: "server" at the root, then "server.bind" one level
    // down.
    const std::string child = path.empty() ? std::string(rule.name) : fmt::format("{}.{}", path, rule.name);
    if (auto error = rule.read(entry.value, entry.key.Mark(), child)) {
      return error;
    }
  }
  // Missing keys are looked for after the reads, so a bad value is reported ahead of an absent
  // one. Keys that came in through a merge count as present.
  for (std::size_t f = 0; f < fields.size(); ++f) {
    if (fields[f].required && !seen[f]) {
      return error_at(path, fmt::format("missing field `{}`", fields[f].name), node.Mark());
    }
  }
  return std::nullopt;
}

Result Mapper::read_upstreams(const YAML::Node& node, const YAML::Mark& key_mark, const std::string& path,
                              std::vector<UpstreamConfig>& out) {
  // Null is refused here, unlike in read_pricing(), where it means an empty list.
  if (!node.IsSequence()) {
    return type_error(node, key_mark, path, "a sequence");
  }
  std::vector<UpstreamConfig> upstreams;
  std::size_t index = 0;
  for (const auto& item : node) {
    UpstreamConfig upstream;
    // The rules refer to this round's `upstream`, so they are built anew for each item and must
    // not be used after it is moved away.
    const FieldRule fields[] = {
        required_field("name", upstream.name), required_field("url", upstream.url),
        field("api_key", upstream.api_key),    field("user_agent", upstream.user_agent),
        field("models", upstream.models),      field("api", upstream.api),
    };
    if (auto error = read_struct(item, node.Mark(), fmt::format("{}[{}]", path, index), "UpstreamConfig", fields)) {
      return error;
    }
    upstreams.push_back(std::move(upstream));
    ++index;
  }
  // Replaces the previous list as a whole, and only after the last item has been read without
  // error.
  out = std::move(upstreams);
  return std::nullopt;
}

// A mapping of model names to their prices: `gpt-4o: {input: 2.5, output: 10}`,
// with `cache_read` and `cache_write` when given.
Result Mapper::read_pricing(const YAML::Node& node, const YAML::Mark& key_mark, const std::string& path,
                            std::vector<PriceConfig>& out) {
  if (node.IsNull()) {
    out.clear();
    return std::nullopt;
  }
  if (!node.IsMap()) {
    return type_error(node, key_mark, path, "a mapping of model names to prices");
  }
  std::vector<PriceConfig> prices;
  // The keys are model names and not fixed fields, so this loop walks the mapping itself instead
  // of using read_struct(). A repeated name is stored twice and is left for validate() to refuse.
  for (auto it = node.begin(); it != node.end(); ++it) {
    const YAML::Node key = it->first;
    const YAML::Node value = it->second;
    if (!key.IsScalar()) {
      // Where collect() skips a key that is not a scalar, here it is an error, and that includes a
      // null key. Skipping it would lose a price without notice.
      return error_at(path, "a model name must be a string", key.Mark());
    }
    PriceConfig price;
    price.model = key.Scalar();
    const FieldRule fields[] = {required_field("input", price.input), required_field("output", price.output),
                                field("cache_read", price.cache_read), field("cache_write", price.cache_write)};
    // The model name becomes part of the path, as in `pricing.abc-4.input`. Merge keys work inside
    // a single price entry, because read_struct() handles them.
    if (auto error = read_struct(value, key.Mark(), fmt::format("{}.{}", path, price.model), "PriceConfig", fields)) {
      return error;
    }
    prices.push_back(std::move(price));
  }
  out = std::move(prices);
  return std::nullopt;
}

Result Mapper::read_config(const YAML::Node& root, Config& c) {
  // Turns a list of rules into one rule that reads a nested mapping. The list is moved into the
  // closure because the argument is gone once the call returns.
  const auto section = [this](std::string_view name, std::string_view type_name, std::vector<FieldRule> fields) {
    return FieldRule{name, [this, type_name, fields = std::move(fields)](
                               const YAML::Node& value, const YAML::Mark& key_mark, const std::string& path) {
                       return read_struct(value, key_mark, path, type_name, fields);
                     }};
  };
  auto& s = c.server;
  auto& l = c.llm;
  auto& r = c.routing;
  auto& t = c.text_compression;
  auto& i = c.image_pipeline;
  auto& x = c.tool_execution;
  auto& k = c.cache;
  auto& g = c.logging;
  auto& d = c.ledger;
  FieldRule tool_execution =
      section("tool_execution", "ToolExecutionConfig",
              {field("enabled", x.enabled), field("allowed_commands", x.allowed_commands),
               field("command_timeout_sec", x.command_timeout_sec), field("max_output_bytes", x.max_output_bytes),
               field("require_confirmation_for", x.require_confirmation_for)});
  // A present section starts from the per-key defaults, which differ from
  // the section default in `require_confirmation_for`.
  tool_execution.read = [&x, read = std::move(tool_execution.read)](const YAML::Node& value, const YAML::Mark& key_mark,
                                                                    const std::string& path) {
    // Assigned in place because the inner rules hold references to the members of `x`. The reset
    // runs only when the key is found, so without the section the default from Config stays.
    x = ToolExecutionConfig{};
    return read(value, key_mark, path);
  };
  // The rules write straight into `c`, so keys that are absent keep their defaults. Values are
  // read in the order of the document and not of this table. A setting that has no rule here is
  // ignored like an unknown key.
  const FieldRule fields[] = {
      section("server", "ServerConfig",
              {field("bind", s.bind), field("upstream_url", s.upstream_url),
               field("upstream_timeout_secs", s.upstream_timeout_secs), field("sanitize_tools", s.sanitize_tools),
               field("allowed_origins", s.allowed_origins), field("allowed_hosts", s.allowed_hosts),
               field("max_buffered_body_bytes", s.max_buffered_body_bytes),
               field("max_forward_body_bytes", s.max_forward_body_bytes),
               field("max_json_body_bytes", s.max_json_body_bytes)}),
      section("llm", "LlmConfig",
              {field("endpoint", l.endpoint), field("model", l.model), field("max_context", l.max_context),
               field("temperature", l.temperature), field("top_p", l.top_p), field("top_k", l.top_k),
               field("repeat_penalty", l.repeat_penalty), field("timeout_secs", l.timeout_secs),
               field("head_timeout_secs", l.head_timeout_secs), field("supports_tools", l.supports_tools)}),
      section("routing", "RoutingConfig",
              {field("local_only_intents", r.local_only_intents), field("remote_only_intents", r.remote_only_intents),
               field("fast_local_intents", r.fast_local_intents), field("confidence_threshold", r.confidence_threshold),
               field("uncertain_fallback_to_remote", r.uncertain_fallback_to_remote), field("classifier", r.classifier),
               field("local_models", r.local_models)}),
      section("text_compression", "TextCompressionConfig",
              {field("max_files_in_listing", t.max_files_in_listing), field("max_lines_per_file", t.max_lines_per_file),
               field("max_diff_hunks", t.max_diff_hunks), field("include_file_sizes", t.include_file_sizes),
               field("include_timestamps", t.include_timestamps)}),
      section(
          "image_pipeline", "ImagePipelineConfig",
          {field("enabled", i.enabled), field("max_dimension", i.max_dimension), field("jpeg_quality", i.jpeg_quality),
           field("strip_metadata", i.strip_metadata), field("ocr_engine", i.ocr_engine),
           field("ocr_fallback_threshold", i.ocr_fallback_threshold),
           field("vision_caption_max_tokens", i.vision_caption_max_tokens), field("drop_decorative", i.drop_decorative),
           field("allowed_extensions", i.allowed_extensions), field("ignored_directories", i.ignored_directories)}),
      tool_execution,
      section("cache", "CacheConfig",
              {field("enabled", k.enabled), field("ttl_minutes", k.ttl_minutes),
               field("similarity_threshold", k.similarity_threshold), field("image_hash_cache", k.image_hash_cache),
               field("cache_dir", k.cache_dir)}),
      section("logging", "LoggingConfig",
              {field("level", g.level), field("format", g.format), field("file", g.file),
               field("include_request_id", g.include_request_id)}),
      section("ledger", "LedgerConfig",
              {field("enabled", d.enabled), field("path", d.path), field("retain_days", d.retain_days),
               field("max_bytes", d.max_bytes)}),
      FieldRule{"pricing",
                [this, &c](const YAML::Node& value, const YAML::Mark& key_mark,
                           const std::string& path) { return read_pricing(value, key_mark, path, c.pricing); }},
      FieldRule{"upstreams",
                [this, &c](const YAML::Node& value, const YAML::Mark& key_mark,
                           const std::string& path) { return read_upstreams(value, key_mark, path, c.upstreams); }},
  };
  // The root has no key, so its own mark stands in, and the empty path keeps top-level names free
  // of a prefix.
  return read_struct(root, root.Mark(), "", "Config", fields);
}

ConfigError to_config_error(const ReadError& error) {
  if (error.mark.is_null() || error.mark.line < 0) {
    return ConfigError::parse(error.message, fmt::format("Error({})", base::debug_quote(error.message)));
  }
  const int line = error.mark.line + 1;
  const int column = error.mark.column + 1;
  return ConfigError::parse(
      fmt::format("{} at line {} column {}", error.message, line, column),
      fmt::format("Error({}, line: {}, column: {})", base::debug_quote(error.message), line, column));
}

// Counts nothing: the parser only has to walk the documents.
class IgnoreEvents : public YAML::EventHandler {
 public:
  // The handlers are pure virtual in yaml-cpp's EventHandler, so the class needs a body for them
  // even though nothing is recorded.
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

// The number of documents in the stream, counting to two at most. yaml-cpp
// can report an endless run of empty documents for some malformed input
// (YAML::LoadAll never returns then), so the count stops early.
std::size_t count_documents(const std::string& text) {
  std::istringstream stream(text);
  YAML::Parser parser(stream);
  IgnoreEvents events;
  std::size_t documents = 0;
  // The limit is tested before the parser is called, so no third document is read. The parser
  // throws on malformed text, which means that syntax errors can surface here before the tree is
  // built.
  while (documents < 2 && parser.HandleNextDocument(events)) {
    ++documents;
  }
  return documents;
}

}  // namespace

// Parses the text and maps it to a Config in two guarded stages, turning errors and standard
// exceptions into a parse ConfigError. Success means that the values have the right types; their
// limits are checked by validate().
std::expected<Config, ConfigError> map_yaml(std::string_view text) {
  const std::string owned(text);
  YAML::Node document;
  try {
    const std::size_t documents = count_documents(owned);
    // Text that is empty or holds nothing but comments contains no document. YAML::Load() would
    // return a null node for it, and the message would be less clear.
    if (documents == 0) {
      return std::unexpected(to_config_error({"empty document, expected struct Config"}));
    }
    // YAML::Load() reads the first document and ignores the rest, so further documents would be
    // lost without a word.
    if (documents > 1) {
      return std::unexpected(to_config_error({"more than one document is not supported"}));
    }
    document = YAML::Load(owned);
  } catch (const YAML::DeepRecursion& e) {
    // DeepRecursion derives from YAML::Exception, so this handler has to come first to supply its
    // own message.
    return std::unexpected(to_config_error({"recursion limit exceeded", e.mark}));
  } catch (const YAML::Exception& e) {
    // The parts are passed separately because what() already contains a position, which
    // to_config_error() would then add a second time.
    return std::unexpected(to_config_error({e.msg, e.mark}));
  } catch (const std::exception& e) {
    return std::unexpected(to_config_error({e.what()}));
  }
  // Starts from the built-in defaults, which the document then overrides key by key.
  Config config;
  try {
    Mapper mapper;
    // On failure the half-filled Config is dropped and only the error is returned.
    if (auto error = mapper.read_config(document, config)) {
      return std::unexpected(to_config_error(*error));
    }
  } catch (const YAML::Exception& e) {
    return std::unexpected(to_config_error({e.msg, e.mark}));
  } catch (const std::exception& e) {
    // Covers exceptions from outside yaml-cpp, such as a failed allocation while the tree is
    // walked; they carry no position.
    return std::unexpected(to_config_error({e.what()}));
  }
  return config;
}

}  // namespace wardline::config::detail
