// Reads one request body per line from standard input (chat, or Responses or
// Messages as wardline reads them as a chat request) and prints, per
// line, tab-separated: what the careful router decides (intent, confidence,
// reason), whether the request reached its scorer, and the scorer's features
// (hashes in decimal, comma-separated). train_scorer.py trains on these and
// scores its tuning runs with them.
//
//   routing_features [--budget TOKENS] [--supports-tools] < bodies.jsonl

#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "intent/careful_classifier.hpp"
#include "types/body_dialect.hpp"
#include "types/chat_codec.hpp"
#include "types/messages.hpp"
#include "types/responses.hpp"

namespace {

void classify(const wardline::types::ChatCompletionRequest& request, const wardline::intent::CarefulLimits& limits) {
  const auto decided = wardline::intent::classify_careful(request, limits);
  const auto reading = wardline::intent::read_careful(request, limits);
  std::cout << wardline::types::intent_name(decided.intent) << '\t' << decided.confidence << '\t' << decided.reason
            << '\t' << (reading.open ? 1 : 0) << '\t';
  for (std::size_t k = 0; k < reading.features.size(); ++k) {
    std::cout << (k == 0 ? "" : ",") << reading.features[k];
  }
  std::cout << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  wardline::intent::CarefulLimits limits{6144, false};
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--budget" && i + 1 < argc) {
      limits.budget = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--supports-tools") {
      limits.supports_tools = true;
    } else {
      std::cerr << "usage: routing_features [--budget TOKENS] [--supports-tools] < bodies.jsonl\n";
      return 2;
    }
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    // Messages bodies read as chat too, wrongly: they go through their translation.
    if (const auto messages = wardline::types::decode_messages_request(line);
        messages && wardline::types::body_dialect(messages->body) == wardline::types::BodyDialect::Messages) {
      auto translation = wardline::types::to_chat_request(*messages, limits.supports_tools);
      if (!translation.blocked.empty()) {
        std::cout << "UNKNOWN\t0.3\tnever local: " << translation.blocked << "\t0\t\n";
        continue;
      }
      classify(translation.chat, limits);
      continue;
    }
    auto request = wardline::types::decode_chat_request(line);
    if (!request) {
      const auto responses = wardline::types::decode_responses_request(line);
      if (!responses || !responses->body.contains("input")) {
        std::cerr << "a body does not decode: " << request.error().message << "\n";
        return 1;
      }
      auto translation = wardline::types::to_chat_request(*responses, limits.supports_tools);
      if (!translation.blocked.empty()) {
        std::cout << "UNKNOWN\t0.3\tnever local: " << translation.blocked << "\t0\t\n";
        continue;
      }
      request = std::move(translation.chat);
    }
    classify(*request, limits);
  }
  return 0;
}
