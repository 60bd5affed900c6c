/*
 * Turns a Value tree into compact JSON text by appending to one caller-owned string. write_to
 * visits the held alternative and calls itself for array items and object members, so its
 * recursion is as deep as the tree. Floats take their digits from std::to_chars and are then laid
 * out again here.
 */
#include "json/value.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "base/quote.hpp"

namespace wardline::json {

namespace {

// Writes a finite, non-zero float in its shortest round-trip digits, laid
// out positionally while the decimal exponent stays within the given range
// and in exponent notation beyond it ("1e16", "1.5e-7"); integral values
// written positionally get ".0".
template <class F>
void write_float(std::string& out, F value, int max_kk, int min_kk) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // Zero has no leading non-zero digit to place; signbit is needed because -0.0 compares equal to
  // 0.
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  char buf[48];
  const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  // buf holds [-]d[.ddd]e(+|-)xx
  const char* p = buf;
  const char* end = result.ptr;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  char digits[24];
  int length = 0;
  // Collects the digits without the point: 12.5 arrives as 1.25e+01 and leaves "125", length 3.
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') {
      digits[length++] = *p;
    }
  }
  ++p;  // 'e'
  int exp10 = 0;
  const bool negative_exp = *p == '-';
  // The sign is stepped over by hand because std::from_chars accepts no leading plus.
  ++p;
  std::from_chars(p, end, exp10);
  if (negative_exp) {
    exp10 = -exp10;
  }
  // kk is where the decimal point falls, counted from the first digit; k is how many zeros an
  // integral value still needs.
  const int kk = exp10 + 1;  // 10^(kk-1) <= |value| < 10^kk
  const int k = kk - length;
  // 1500 has digits "15", kk 4 and k 2, giving "15" + "00" + ".0".
  if (k >= 0 && kk <= max_kk) {
    out.append(digits, static_cast<std::size_t>(length));
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= max_kk) {
    // 12.5 has kk 2, so two digits go before the point and one after.
    out.append(digits, static_cast<std::size_t>(kk));
    out += '.';
    out.append(digits + kk, static_cast<std::size_t>(length - kk));
  } else if (kk > min_kk && kk <= 0) {
    // 0.00015 has kk -3: three zeros, then "15".
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out.append(digits, static_cast<std::size_t>(length));
  } else {
    // One digit before the point, so the exponent is kk - 1; a lone digit gets no point.
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits + 1, static_cast<std::size_t>(length - 1));
    }
    out += 'e';
    char exp_buf[8];
    const auto r = std::to_chars(exp_buf, exp_buf + sizeof exp_buf, kk - 1);
    out.append(exp_buf, r.ptr);
  }
}

template <class Int>
void write_integer(std::string& out, Int n) {
  // Enough for 64 bits: the longest forms, UINT64_MAX and INT64_MIN, take 20 characters.
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

}  // namespace

// The returned pointer refers into this tree and is good only while that member stays in it.
const Value* Value::find(std::string_view key) const {
  if (const auto* object = std::get_if<Object>(&v_)) {
    const auto it = object->find(key);
    if (it != object->end()) {
      return &it->second;
    }
  }
  return nullptr;
}

// 1e15 (kk 16) is still positional and 1e16 is not; at the small end 1e-5 (kk -4) is the last
// positional power of ten.
void write_f64(std::string& out, double value) { write_float(out, value, 16, -5); }

void write_f32(std::string& out, float value) { write_float(out, value, 13, -6); }

void write_string(std::string& out, std::string_view text) { base::append_quoted(out, text, base::Quoting::Json); }

// Appends without clearing, which lets nested values share one buffer.
void write_to(std::string& out, const Value& value) {
  struct Visitor {
    std::string& out;
    void operator()(std::nullptr_t) const { out += "null"; }
    void operator()(bool b) const { out += b ? "true" : "false"; }
    void operator()(std::uint64_t n) const { write_integer(out, n); }
    void operator()(std::int64_t n) const { write_integer(out, n); }
    void operator()(double d) const { write_f64(out, d); }
    void operator()(const BigInteger& n) const { out += n.digits; }
    void operator()(const std::string& s) const { write_string(out, s); }
    void operator()(const Array& items) const {
      out += '[';
      bool first = true;
      for (const auto& item : items) {
        if (!first) {
          out += ',';
        }
        first = false;
        write_to(out, item);
      }
      out += ']';
    }
    void operator()(const Object& members) const {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : members) {
        if (!first) {
          out += ',';
        }
        first = false;
        write_string(out, key);
        out += ':';
        write_to(out, item);
      }
      out += '}';
    }
  };
  std::visit(Visitor{out}, value.storage());
}

std::string write(const Value& value) {
  std::string out;
  write_to(out, value);
  return out;
}

}  // namespace wardline::json
