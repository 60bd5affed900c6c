#include "local/refusal.hpp"

#include <charconv>
#include <initializer_list>
#include <string>
#include <vector>

#include "base/ascii.hpp"
#include "json/reader.hpp"

namespace wardline::local {

namespace {

// What an error says of itself, wherever the server puts it: llama.cpp,
// LM Studio and the OpenAI form nest it under "error", vLLM's older form
// keeps it at the top, Ollama's native form has "error" as a text.
struct Stated {
  std::vector<std::string> messages;  // lower-cased
  std::string type;                   // lower-cased
  std::string code;                   // lower-cased
  std::optional<std::uint64_t> n_ctx;
};

const std::string* text_member(const json::Value& object, std::string_view key) {
  const auto* member = object.find(key);
  return member != nullptr && member->is_string() ? &member->as_string() : nullptr;
}

// The message, type and code of one object; the first ones met count.
void read_fields(const json::Value& object, Stated& stated) {
  if (const auto* message = text_member(object, "message")) {
    stated.messages.push_back(base::ascii_lowered(*message));
  }
  if (const auto* type = text_member(object, "type"); type != nullptr && stated.type.empty()) {
    stated.type = base::ascii_lowered(*type);
  }
  if (const auto* code = text_member(object, "code"); code != nullptr && stated.code.empty()) {
    stated.code = base::ascii_lowered(*code);
  }
  const auto* n_ctx = object.find("n_ctx");
  if (n_ctx != nullptr && !stated.n_ctx) {
    if (const auto* n = std::get_if<std::uint64_t>(&n_ctx->storage())) {
      stated.n_ctx = *n;
    }
  }
}

Stated read_error(std::string_view body) {
  Stated stated;
  const auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) {
    // Plain text, or a body cut short: the words are all there is.
    stated.messages.push_back(base::ascii_lowered(body));
    return stated;
  }
  if (const auto* error = parsed->find("error")) {
    if (error->is_string()) {
      stated.messages.push_back(base::ascii_lowered(error->as_string()));
    } else if (error->is_object()) {
      read_fields(*error, stated);
    }
  }
  read_fields(*parsed, stated);
  return stated;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (const auto word : words) {
    if (text.find(word) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// The number that follows `phrase` in `text`, past spaces, an opening
// parenthesis and a quotation mark and colon (for a JSON member quoted in a message).
std::optional<std::uint64_t> number_after(std::string_view text, std::string_view phrase) {
  const auto at = text.find(phrase);
  if (at == std::string_view::npos) {
    return std::nullopt;
  }
  auto rest = text.substr(at + phrase.size());
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '(' || rest.front() == '"' || rest.front() == ':')) {
    rest.remove_prefix(1);
  }
  std::uint64_t n = 0;
  const auto [end, failure] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  if (failure != std::errc{} || end == rest.data()) {
    return std::nullopt;
  }
  return n;
}

// A message that says the request is more than the context holds: a word
// for "more than" and the context, the tokens or the model's maximum length
// in one message, or the OpenAI form that vLLM keeps ("maximum context length
// is N tokens"). "Context" alone (a field named so, a template's context) is
// not enough. An answer length past what the server allows counts too: the
// remote upstream takes it.
bool says_overflow(std::string_view message) {
  if (number_after(message, "maximum context length is")) {
    return true;
  }
  return contains_any(message, {"context", "token", "maximum model length"}) &&
         contains_any(message, {"exceed", "longer than", "too long", "not fit", "overflow", "is full"});
}

bool is_overflow(const Stated& stated) {
  if (stated.type == "exceed_context_size_error" || stated.code == "context_length_exceeded") {
    return true;
  }
  for (const auto& message : stated.messages) {
    if (says_overflow(message)) {
      return true;
    }
  }
  return false;
}

bool is_loading(const Stated& stated) {
  for (const auto& message : stated.messages) {
    if (contains_any(message, {"loading model", "model is loading", "model is being loaded"})) {
      return true;
    }
  }
  return false;
}

// The window the server named: llama.cpp's n_ctx member (also inside the
// error LM Studio passes on as text) or the figure after its words.
std::optional<std::uint64_t> stated_window(const Stated& stated) {
  if (stated.n_ctx) {
    return stated.n_ctx;
  }
  for (const auto& message : stated.messages) {
    for (const auto phrase :
         {"available context size", "maximum context length is", "maximum model length of", "\"n_ctx\""}) {
      if (const auto n = number_after(message, phrase)) {
        return n;
      }
    }
  }
  return std::nullopt;
}

LocalVerdict overflow(const Stated& stated) { return {LocalRefusal::Overflow, stated_window(stated)}; }

}  // namespace

LocalVerdict classify_local_answer(unsigned status, std::string_view body) {
  if (status < 400) {
    return {};
  }
  const Stated stated = read_error(body);
  if (is_overflow(stated)) {
    return overflow(stated);
  }
  if (status == 503 && is_loading(stated)) {
    return {LocalRefusal::Loading, std::nullopt};
  }
  return {};
}

LocalVerdict classify_error_event(std::string_view sse_data) {
  const Stated stated = read_error(sse_data);
  if (is_overflow(stated)) {
    return overflow(stated);
  }
  if (is_loading(stated)) {
    return {LocalRefusal::Loading, std::nullopt};
  }
  return {};
}

}  // namespace wardline::local
