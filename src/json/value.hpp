#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace wardline::json {

class Value;
using Array = std::vector<Value>;
// Keys are unique and kept in ascending byte order.
using Object = std::map<std::string, Value, std::less<>>;

// An integer literal too long for 64 bits, kept as written so that it is
// forwarded exactly rather than rounded to a float.
struct BigInteger {
  std::string digits;  // the literal, sign included
  bool operator==(const BigInteger&) const = default;
};

// A free JSON tree. Numbers keep the form they were read in: unsigned 64-bit
// for a non-negative integer that fits, signed 64-bit for a negative one that
// fits, the literal for a longer integer, else a 64-bit float.
class Value {
 public:
  using Storage =
      std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object, BigInteger>;

  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(bool b) : v_(b) {}
  Value(std::uint64_t n) : v_(n) {}
  Value(std::int64_t n) : v_(n) {}
  Value(unsigned n) : v_(static_cast<std::uint64_t>(n)) {}
  Value(int n) : v_(n >= 0 ? Storage(static_cast<std::uint64_t>(n)) : Storage(static_cast<std::int64_t>(n))) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}
  Value(BigInteger n) : v_(std::move(n)) {}

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(v_); }
  bool is_bool() const { return std::holds_alternative<bool>(v_); }
  bool is_string() const { return std::holds_alternative<std::string>(v_); }
  bool is_array() const { return std::holds_alternative<Array>(v_); }
  bool is_object() const { return std::holds_alternative<Object>(v_); }
  bool is_number() const {
    return std::holds_alternative<std::uint64_t>(v_) || std::holds_alternative<std::int64_t>(v_) ||
           std::holds_alternative<double>(v_) || std::holds_alternative<BigInteger>(v_);
  }

  const Storage& storage() const { return v_; }
  Storage& storage() { return v_; }

  // Accessors for a known type; calling one on another type is a bug.
  bool as_bool() const { return std::get<bool>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // Member of an object, or nullptr when this is no object or lacks the key.
  const Value* find(std::string_view key) const;

  bool operator==(const Value& other) const = default;

 private:
  Storage v_;
};

// Compact JSON: keys in the object's (ascending) order, integers as held,
// floats in the shortest form that reads back the same, with ".0" added to
// an integral value; NaN and infinities as null.
std::string write(const Value& value);
void write_to(std::string& out, const Value& value);

// Appends `text` as a JSON string (quotes included), escaping the quotation
// mark, the backslash and control characters.
void write_string(std::string& out, std::string_view text);
// Shortest round-trip forms of floats, as above.
void write_f64(std::string& out, double value);
void write_f32(std::string& out, float value);

}  // namespace wardline::json
