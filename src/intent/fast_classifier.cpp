#include "intent/fast_classifier.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace wardline::intent {

namespace {

using types::Intent;

struct Group {
  Intent intent;
  float confidence;
  std::string_view reason;
  std::size_t keywords;  // how many of kKeywords, in order, belong to it
};

// The cascade, tried top to bottom; within a group keyword by keyword.
constexpr std::array<Group, 8> kGroups{{
    {Intent::Shell, 0.8F, "Matched shell-related keywords", 15},
    {Intent::Meta, 0.9F, "Matched meta-question keywords", 6},
    {Intent::SimpleCode, 0.7F, "Matched simple code keywords", 11},
    {Intent::Debug, 0.75F, "Matched debug/error keywords", 9},
    {Intent::Vision, 0.8F, "Matched vision-related keywords", 8},
    {Intent::Review, 0.7F, "Matched review/analysis keywords", 8},
    {Intent::Architecture, 0.7F, "Matched architecture/design keywords", 9},
    {Intent::Exploration, 0.7F, "Matched exploration/understanding keywords", 8},
}};

constexpr std::array<std::string_view, 74> kKeywords{
    // shell
    "list the", "show files", "ls ", "dir ", "find ", "grep ", "count files", "how many", "search for", "look for",
    "run ", "execute ", "build", "compile", "test",
    // meta
    "who are you", "what are you", "about you", "your name", "your capabilities", "limitations",
    // simple code
    "fix ", "error in", "syntax", "regex", "how do i ", "what is the ", "what does", "help me ", "one-liner", "shorten",
    "simplify",
    // debug
    "error", "exception", "stack trace", "crash", "bug", "failed to", "not working", "why is it", "debug",
    // vision
    "screenshot", "image", "picture", "photo", "diagram", "look at this", "see attached", "see the",
    // review
    "review", "audit", "security", "performance", "analyze", "check ", "assess", "evaluate",
    // architecture
    "design", "refactor", "architecture", "improve", "restructure", "pattern", "new feature", "implement", "plan ",
    // exploration
    "how does", "how does this work", "where is", "find where", "understand", "explain", "document", "show me the"};

// Every keyword is ASCII and at least two bytes long: one pass over the text
// looks up each pair of bytes, and only where some keyword starts with that
// pair are the keywords beginning with its first byte compared.
struct KeywordIndex {
  std::array<std::uint64_t, 1024> pairs{};                   // bit set per two-byte prefix
  std::array<std::array<std::uint8_t, 16>, 256> by_first{};  // keyword numbers, ascending
  std::array<std::uint8_t, 256> count{};

  KeywordIndex() {
    for (std::size_t k = 0; k < kKeywords.size(); ++k) {
      const auto a = static_cast<unsigned char>(kKeywords[k][0]);
      const auto b = static_cast<unsigned char>(kKeywords[k][1]);
      const unsigned pair = (a << 8) | b;
      pairs[pair >> 6] |= std::uint64_t{1} << (pair & 63);
      by_first[a][count[a]++] = static_cast<std::uint8_t>(k);
    }
  }
};

const KeywordIndex& keyword_index() {
  static const KeywordIndex index;
  return index;
}

// ASCII lower case, byte by byte.
constexpr std::array<unsigned char, 256> kFold = [] {
  std::array<unsigned char, 256> table{};
  for (unsigned c = 0; c < 256; ++c) {
    table[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  }
  return table;
}();

// Number of the first keyword (in cascade order) found in `text`, or
// kKeywords.size() when none is; with `Fold`, ASCII letters are compared
// lower-cased as they are read, so no lower-cased copy is made.
template <bool Fold>
std::size_t first_keyword(std::string_view text) {
  const KeywordIndex& index = keyword_index();
  std::size_t best = kKeywords.size();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const auto at = [p](std::size_t i) -> unsigned char { return Fold ? kFold[p[i]] : p[i]; };
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const unsigned char a = at(i);
    const unsigned pair = (static_cast<unsigned>(a) << 8) | at(i + 1);
    if ((index.pairs[pair >> 6] & (std::uint64_t{1} << (pair & 63))) == 0) {
      continue;
    }
    for (std::size_t j = 0; j < index.count[a]; ++j) {
      const std::size_t k = index.by_first[a][j];
      if (k >= best) {
        break;  // ascending: nothing better in this bucket
      }
      const std::string_view word = kKeywords[k];
      if (word.size() > n - i) {
        continue;
      }
      bool same = true;
      for (std::size_t c = 1; c < word.size() && same; ++c) {
        same = at(i + c) == static_cast<unsigned char>(word[c]);
      }
      if (same) {
        best = k;
        break;
      }
    }
    if (best == 0) {
      break;
    }
  }
  return best;
}

// Appends `text` lower-cased as far as keyword matching can tell: every
// keyword is ASCII, and the only non-ASCII characters whose lower case holds
// an ASCII letter are U+212A KELVIN SIGN (k) and U+0130 (i and U+0307).
void append_lower(std::string& out, std::string_view text) {
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c + ('a' - 'A'));
    } else if (c == 0xE2 && i + 2 < n && static_cast<unsigned char>(text[i + 1]) == 0x84 &&
               static_cast<unsigned char>(text[i + 2]) == 0xAA) {
      out += 'k';
      i += 2;
    } else if (c == 0xC4 && i + 1 < n && static_cast<unsigned char>(text[i + 1]) == 0xB0) {
      out += "i\xCC\x87";
      i += 1;
    } else {
      out += static_cast<char>(c);
    }
  }
}

// The first keyword in `text` read lower-cased. Only two non-ASCII
// characters lower-case to ASCII letters (see append_lower); a text holding
// one is lower-cased into a copy first, any other is read folding ASCII
// letters on the way.
std::size_t first_keyword_in(std::string_view text) {
  if (text.find("\xE2\x84\xAA") == std::string_view::npos && text.find("\xC4\xB0") == std::string_view::npos) {
    return first_keyword<true>(text);
  }
  std::string lowered;
  lowered.reserve(text.size());
  append_lower(lowered, text);
  return first_keyword<false>(lowered);
}

types::IntentClassification result(Intent intent, float confidence, std::string_view reason) {
  return types::IntentClassification{intent, confidence, std::string(reason)};
}

}  // namespace

types::IntentClassification FastClassifier::classify_fast(const std::vector<types::ChatMessage>& messages) {
  const types::ChatMessage* last_user = nullptr;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role == types::MessageRole::User) {
      last_user = &*it;
      break;
    }
  }
  if (last_user == nullptr) {
    return result(Intent::Unknown, 0.3F, "No user message found");
  }

  // Read as text_content flattens it: text parts joined by a line feed,
  // images adding nothing. No keyword holds a line feed, so the parts are
  // searched one by one. A null or missing content reads as the empty text.
  const auto* content = last_user->content ? &*last_user->content : nullptr;
  const auto* parts = content ? std::get_if<std::vector<types::ContentPart>>(content) : nullptr;
  std::size_t keyword = kKeywords.size();
  if (const auto* text = content ? std::get_if<std::string>(content) : nullptr) {
    if (text->empty()) {
      return result(Intent::Unknown, 0.3F, "No user message found");
    }
    keyword = first_keyword_in(*text);
  } else if (parts == nullptr || parts->empty()) {
    return result(Intent::Unknown, 0.3F, "No user message found");
  } else {
    for (const auto& part : *parts) {
      if (const auto* text = std::get_if<types::TextPart>(&part)) {
        keyword = std::min(keyword, first_keyword_in(text->text));
      }
    }
  }

  for (const Group& group : kGroups) {
    if (keyword < group.keywords) {
      return result(group.intent, group.confidence, group.reason);
    }
    keyword -= group.keywords;
  }
  return result(Intent::Unknown, 0.3F, "No patterns matched, using default");
}

}  // namespace wardline::intent
