#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "types/chat.hpp"
#include "types/intent.hpp"

namespace wardline::intent {

// What the local model can take: the local budget (three quarters of its
// context, in tokens) and whether it serves tools.
struct CarefulLimits {
  std::uint64_t budget = 6144;
  bool supports_tools = false;
};

// Guesses the intent of a request from the words the user wrote in the last
// user message: whole words and phrases only, never inside file names, paths,
// URLs, flags, code, pasted logs or the context blocks editor agents add. A
// shell, meta, greeting, regex or syntax question is recognised only when the
// request could go to the local model whole: its conversation fits twice the
// budget in bytes without trimming (each non-system message costing its text
// length plus 200, as the local road measures), it carries no tool-call
// history, and it offers tools (in the "tools" field or described in a system
// prompt) only when the local model serves them. Within those gates, an
// agent's side request (a title, a topic check, a commit message, a summary
// or a rewording asked for in a system prompt or the last user message) is
// HOUSEKEEPING, whatever the text it hands over holds. Words of real work ("bug",
// "refactor", "this code") and long or pasted-into messages keep a request
// away too, and so does a request written in a language it does not read
// (it reads English, French, Spanish, German, Portuguese, Chinese and
// Japanese). What no rule decides, a linear scorer over the words reads:
// everyday questions (GENERAL), small code and syntax questions, shell and
// meta questions in any of those languages. Every other request is UNKNOWN
// with 0.3. The reason, prefixed "careful: ", names the gate or rule that
// decided.
types::IntentClassification classify_careful(const types::ChatCompletionRequest& request, const CarefulLimits& limits);

// Why the request cannot go to the local model whole ("careful: tool-call
// history in the conversation", ...), or empty when it can: it fits twice the
// budget in bytes without trimming and starts at a user message, carries no
// tool-call history, and offers tools (in the "tools" field, unless the
// request forbids their use, or described in a system prompt) only when the
// local model serves them.
std::string_view local_gate(const types::ChatCompletionRequest& request, const CarefulLimits& limits);

// A request that offers tools but forbids their use ("tool_choice": "none").
bool forbids_tools(const types::ChatCompletionRequest& request);

// What the rules decide before the scorer, and the scorer's features: what
// the scorer's training reads.
struct CarefulReading {
  types::IntentClassification rules;
  bool open = false;  // no gate or rule decided: the scorer is consulted
  std::vector<std::uint32_t> features;
};
CarefulReading read_careful(const types::ChatCompletionRequest& request, const CarefulLimits& limits);

}  // namespace wardline::intent
