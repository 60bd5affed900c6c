#pragma once

#include <vector>

#include "types/chat.hpp"
#include "types/intent.hpp"

namespace wardline::intent {

// Guesses the intent of a request from keywords in its last user message.
struct FastClassifier {
  static types::IntentClassification classify_fast(const std::vector<types::ChatMessage>& messages);
};

}  // namespace wardline::intent
