#include "intent/side_request.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <variant>

namespace wardline::intent {

namespace {

using types::MessageRole;

// What a word of an instruction can tell.
enum Flag : std::uint32_t {
  kVerb = 1U << 0,          // asks for a text: write, generate, reply, ...
  kTitle = 1U << 1,         // title, headline
  kNaming = 1U << 2,        // "naming a session"
  kConversation = 1U << 3,  // conversation, chat, session, thread, ...
  kGiven = 1U << 4,         // a text handed over: text, message, prompt, the following
  kSummarize = 1U << 5,     // summarize, recap
  kSummary = 1U << 6,       // summary
  kReword = 1U << 7,        // rephrase, reword, rewrite, proofread, improve
  kTopic = 1U << 8,         // topic
  kChange = 1U << 9,        // new, change, switch
  kJudge = 1U << 10,        // whether, if, decide, analyze, check
  kCommit = 1U << 11,       // commit
  kCommitPart = 1U << 12,   // what follows "commit" in "commit message"
  kStop = 1U << 13,         // a clause ends between a verb and its object
  kQuestion = 1U << 14,     // opens a question, not an instruction
  kWork = 1U << 15,         // code, logs, a project: what to work on, not a side request
  kCharacters = 1U << 16,   // a length in characters: a summary that short is a title
  kGenerator = 1U << 17,    // "title generator"
};

// The words that open a side request's task; a sentence without one is not read further.
constexpr std::uint32_t kKinds = kTitle | kNaming | kSummarize | kSummary | kReword | kTopic | kCommit;

struct WordList {
  std::uint32_t flags;
  std::initializer_list<std::string_view> words;
};

// clang-format off
const WordList kWords[] = {
    {kVerb, {"write", "writes", "generate", "generates", "create", "creates", "suggest", "suggests", "propose",
             "provide", "give", "reply", "respond", "produce", "produces", "output", "craft", "crafting", "extract",
             "come", "choose", "pick", "draft", "compose"}},
    {kTitle, {"title", "titles", "headline"}},
    {kNaming, {"naming"}},
    {kConversation, {"conversation", "conversations", "chat", "chats", "session", "sessions", "thread", "threads",
                     "discussion", "dialogue", "dialog", "exchange", "transcript", "history"}},
    {kGiven, {"text", "texts", "message", "messages", "sentence", "sentences", "paragraph", "paragraphs", "passage",
              "email", "letter", "note", "notes", "prompt", "wording", "tweet", "post", "article", "description",
              "following", "below", "above"}},
    {kSummarize, {"summarize", "summarise", "summarizes", "summarises", "summarizing", "summarising", "recap"}},
    {kSummary, {"summary", "summaries", "recap", "tldr"}},
    {kReword, {"rephrase", "rephrases", "reword", "rewords", "paraphrase", "paraphrases", "rewrite", "rewrites",
               "proofread", "polish", "improve", "enhance", "enhanced", "shorten"}},
    {kTopic, {"topic", "topics"}},
    {kChange, {"new", "change", "changes", "changed", "switch", "switches", "shift", "shifts", "different"}},
    {kJudge, {"whether", "if", "indicates", "indicate", "analyze", "analyse", "decide", "determine", "detect",
              "check", "judge", "classify"}},
    {kCommit, {"commit"}},
    {kCommitPart, {"message", "messages", "msg", "subject", "title", "summary", "line"}},
    {kStop, {"that", "which", "who", "whose", "where", "when", "while", "to", "and", "or", "but", "then", "because",
             "so", "from", "into", "than", "if", "unless", "after", "before"}},
    {kQuestion, {"how", "what", "what's", "whats", "why", "where", "which", "when", "who", "does", "do", "is", "are",
                 "should", "was", "were", "did"}},
    {kWork, {"code", "function", "functions", "method", "methods", "class", "classes", "module", "modules", "file",
             "files", "folder", "folders", "script", "scripts", "program", "programs", "repo", "repository",
             "codebase", "monorepo", "architecture", "component", "components", "query", "queries", "schema", "test",
             "tests", "log", "logs", "error", "errors", "bug", "bugs", "stack", "trace", "traceback", "diff", "diffs",
             "patch", "html", "page", "pages", "docs", "documentation", "api", "endpoint", "endpoints", "database",
             "table", "tables", "column", "columns", "variable", "variables", "string", "strings", "spreadsheet",
             "pdf", "trade-offs", "tradeoffs", "performance"}},
    {kCharacters, {"characters", "character", "chars"}},
    {kGenerator, {"generator"}},
};
// clang-format on

constexpr std::size_t kMaxWordBytes = 16;
constexpr std::size_t kMaxSentenceWords = 48;
// How far a verb may stand before its object ("write a 5-10 word title").
constexpr std::size_t kReach = 5;

// A word's slot in the table: from its length and three of its bytes, so
// that reading a word costs no work per byte.
std::uint32_t word_key(std::string_view word) {
  const auto byte = [&word](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(word[i])); };
  const std::uint32_t mix = (byte(0) << 24) | (byte(word.size() / 2) << 16) | (byte(word.size() - 1) << 8) |
                            static_cast<std::uint32_t>(word.size());
  return (mix * 2654435761U) >> 22;
}

// The words in an open-addressed table, so a word costs about one probe.
class WordTable {
 public:
  WordTable() {
    for (const auto& list : kWords) {
      for (const auto word : list.words) {
        const std::uint32_t h = word_key(word);
        Slot* slot = &slots_[h & kMask];
        while (!slot->word.empty() && slot->word != word) {
          slot = &slots_[(static_cast<std::size_t>(slot - slots_.data()) + 1) & kMask];
        }
        slot->word = word;
        slot->hash = h;
        slot->flags |= list.flags;
      }
    }
  }

  std::uint32_t flags(std::string_view word) const {
    const std::uint32_t hash = word_key(word);
    for (std::size_t i = hash & kMask;; i = (i + 1) & kMask) {
      const Slot& slot = slots_[i];
      if (slot.word.empty()) {
        return 0;
      }
      if (slot.hash == hash && slot.word == word) {
        return slot.flags;
      }
    }
  }

 private:
  static constexpr std::size_t kSize = 1024;
  static constexpr std::size_t kMask = kSize - 1;
  struct Slot {
    std::string_view word;
    std::uint32_t hash = 0;
    std::uint32_t flags = 0;
  };
  std::array<Slot, kSize> slots_{};
};

const WordTable& word_table() {
  static const WordTable table;
  return table;
}

// The words of one sentence, as flags.
class Sentence {
 public:
  void add(std::uint32_t flags) {
    seen_ |= flags;
    if (size_ < words_.size()) {
      words_[size_++] = flags;
    }
  }
  void clear() {
    size_ = 0;
    seen_ = 0;
  }

  // What the sentence asks for; `introduces` when it ends with a colon and a
  // text follows ("rewrite this politely: ...").
  SideKind kind(bool introduces) const {
    if ((seen_ & kKinds) == 0 || (words_[0] & kQuestion) != 0) {
      return SideKind::None;
    }
    if ((seen_ & kTopic) != 0 && (seen_ & kChange) != 0 && (seen_ & kJudge) != 0) {
      return SideKind::TopicCheck;
    }
    for (std::size_t i = 0; i + 1 < size_; ++i) {
      if ((words_[i] & kCommit) != 0 && (words_[i + 1] & kCommitPart) != 0 && verb_before(i)) {
        return SideKind::CommitMessage;
      }
    }
    // A title or summary of code, logs or a project is work.
    if ((seen_ & kWork) != 0) {
      return SideKind::None;
    }
    for (std::size_t i = 0; i < size_; ++i) {
      const std::uint32_t w = words_[i];
      if ((w & kTitle) != 0 && (verb_before(i) || (i + 1 < size_ && (words_[i + 1] & kGenerator) != 0))) {
        return SideKind::Title;
      }
      if ((w & kNaming) != 0 && object_after(i, kConversation)) {
        return SideKind::Title;
      }
      if (((w & kSummarize) != 0 && (introduces || object_after(i, kConversation | kGiven))) ||
          ((w & kSummary) != 0 && verb_before(i))) {
        return (seen_ & kCharacters) != 0 ? SideKind::Title : SideKind::Summary;
      }
      if ((w & kReword) != 0 && (introduces || object_after(i, kGiven | kConversation))) {
        return SideKind::Rewording;
      }
    }
    return SideKind::None;
  }

 private:
  bool verb_before(std::size_t i) const {
    for (std::size_t j = i; j-- > 0 && i - j <= kReach;) {
      if ((words_[j] & kVerb) != 0) {
        return true;
      }
      if ((words_[j] & kStop) != 0) {
        return false;
      }
    }
    return false;
  }

  bool object_after(std::size_t i, std::uint32_t object) const {
    for (std::size_t j = i + 1; j < size_ && j - i <= kReach; ++j) {
      if ((words_[j] & object) != 0) {
        return true;
      }
      if ((words_[j] & kStop) != 0) {
        return false;
      }
    }
    return false;
  }

  std::array<std::uint32_t, kMaxSentenceWords> words_{};
  std::size_t size_ = 0;
  std::uint32_t seen_ = 0;
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Each byte of a word lower-cased, 0 for a byte that is no part of a word:
// letters, digits, apostrophes and hyphens ("one-line", "user's").
constexpr std::array<char, 256> kWordBytes = [] {
  std::array<char, 256> bytes{};
  for (int c = 0; c < 256; ++c) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '\'' || c == '-') {
      bytes[static_cast<std::size_t>(c)] = static_cast<char>(c);
    } else if (c >= 'A' && c <= 'Z') {
      bytes[static_cast<std::size_t>(c)] = static_cast<char>(c + ('a' - 'A'));
    }
  }
  return bytes;
}();

// Reads the sentences of text[from, to): the first that asks for a side
// request decides.
SideKind read_sentences(std::string_view text, std::size_t from, std::size_t to) {
  const WordTable& table = word_table();
  Sentence sentence;
  std::array<char, kMaxWordBytes> word{};
  std::size_t length = 0;
  bool overlong = false;
  for (std::size_t i = from; i <= to; ++i) {
    const char c = i < to ? text[i] : '\n';
    if (const char l = kWordBytes[static_cast<unsigned char>(c)]; l != 0) {
      if (length < word.size()) {
        word[length++] = l;
      } else {
        overlong = true;
      }
      continue;
    }
    if (length > 0) {
      sentence.add(overlong ? 0 : table.flags(std::string_view(word.data(), length)));
      length = 0;
      overlong = false;
    }
    const bool stop = c == '.' || c == '!' || c == '?' || c == ';' || c == ':';
    if (c == '\n' || (stop && (i + 1 >= text.size() || is_blank(text[i + 1])))) {
      bool introduces = false;
      if (c == ':') {
        std::size_t k = i + 1;
        while (k < text.size() && is_blank(text[k])) {
          ++k;
        }
        introduces = k < text.size();
      }
      if (const SideKind kind = sentence.kind(introduces); kind != SideKind::None) {
        return kind;
      }
      sentence.clear();
    }
  }
  return SideKind::None;
}

// The first text of a message: its text, or its first text part.
std::string_view first_text(const types::ChatMessage& message) {
  if (!message.content) {
    return {};
  }
  if (const auto* text = std::get_if<std::string>(&*message.content)) {
    return *text;
  }
  if (const auto* parts = std::get_if<std::vector<types::ContentPart>>(&*message.content)) {
    for (const auto& part : *parts) {
      if (const auto* text = std::get_if<types::TextPart>(&part)) {
        return text->text;
      }
    }
  }
  return {};
}

std::string_view last_text(const types::ChatMessage& message) {
  if (!message.content) {
    return {};
  }
  if (const auto* text = std::get_if<std::string>(&*message.content)) {
    return *text;
  }
  if (const auto* parts = std::get_if<std::vector<types::ContentPart>>(&*message.content)) {
    for (auto it = parts->rbegin(); it != parts->rend(); ++it) {
      if (const auto* text = std::get_if<types::TextPart>(&*it)) {
        return text->text;
      }
    }
  }
  return {};
}

// The first line of a text that holds anything (up to kInstructionBytes), and
// its last; the bounds of each in the text.
struct Line {
  std::size_t from = 0;
  std::size_t to = 0;
};

Line first_line(std::string_view text) {
  std::size_t from = 0;
  while (from < text.size() && is_blank(text[from])) {
    ++from;
  }
  const std::size_t end = std::min(text.size(), from + kInstructionBytes);
  const std::size_t eol = text.find('\n', from);
  return {from, eol == std::string_view::npos || eol > end ? end : eol};
}

Line last_line(std::string_view text) {
  std::size_t to = text.size();
  while (to > 0 && is_blank(text[to - 1])) {
    --to;
  }
  const std::size_t floor = to > kInstructionBytes ? to - kInstructionBytes : 0;
  std::size_t from = to;
  while (from > floor && text[from - 1] != '\n') {
    --from;
  }
  // A line cut by the window starts at its next word.
  if (from == floor && from > 0 && text[from - 1] != '\n') {
    while (from < to && !is_blank(text[from])) {
      ++from;
    }
  }
  return {from, to};
}

}  // namespace

std::string_view side_kind_name(SideKind kind) noexcept {
  switch (kind) {
    case SideKind::Title:
      return "title";
    case SideKind::TopicCheck:
      return "topic check";
    case SideKind::CommitMessage:
      return "commit message";
    case SideKind::Summary:
      return "summary";
    case SideKind::Rewording:
      return "rewording";
    case SideKind::None:
      break;
  }
  return "";
}

SideKind read_instruction(std::string_view text) noexcept {
  return read_sentences(text, 0, std::min(text.size(), kInstructionBytes));
}

SideKind read_user_instruction(std::string_view text) noexcept {
  const Line head = first_line(text);
  // A context block an editor wraps around what it attaches is no instruction.
  if (head.from < head.to && text[head.from] != '<') {
    if (const SideKind kind = read_sentences(text, head.from, head.to); kind != SideKind::None) {
      return kind;
    }
  }
  // The last line, where the first did not reach: a long single line is
  // read at both ends.
  Line tail = last_line(text);
  if (tail.from < head.to) {
    tail.from = head.to;
    while (tail.from < tail.to && !is_blank(text[tail.from - 1])) {
      ++tail.from;
    }
  }
  return tail.from < tail.to ? read_sentences(text, tail.from, tail.to) : SideKind::None;
}

SideKind side_request(const types::ChatCompletionRequest& request) noexcept {
  const types::ChatMessage* last_user = nullptr;
  for (const auto& m : request.messages) {
    if (m.role == MessageRole::System || m.role == MessageRole::Developer) {
      if (const SideKind kind = read_instruction(first_text(m)); kind != SideKind::None) {
        return kind;
      }
    } else if (m.role == MessageRole::User) {
      last_user = &m;
    }
  }
  if (last_user == nullptr) {
    return SideKind::None;
  }
  const std::string_view first = first_text(*last_user);
  const std::string_view last = last_text(*last_user);
  if (first.data() == last.data()) {
    return read_user_instruction(first);
  }
  if (const SideKind kind = read_user_instruction(first); kind != SideKind::None) {
    return kind;
  }
  return read_user_instruction(last);
}

}  // namespace wardline::intent
