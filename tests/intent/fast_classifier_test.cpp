/*
 * Pins down the keyword cascade of FastClassifier::classify_fast. The text of the last user
 * message is lower-cased, and the groups are tried in a fixed order, where the first with a
 * keyword anywhere in the text wins. The tables check that order and the keywords of each group;
 * the later tests check which message is chosen, how text parts are joined and how exact the
 * confidences are. Small helpers build the messages, so a case is little more than its text and
 * the expected result.
 */
#include "intent/fast_classifier.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace wardline::intent {
namespace {

using types::ChatMessage;
using types::ContentPart;
using types::Intent;
using types::MessageContent;
using types::MessageRole;

ChatMessage msg(MessageRole role, std::string text) { return ChatMessage{role, std::move(text), {}, {}, {}, {}}; }
ChatMessage user(std::string text) { return msg(MessageRole::User, std::move(text)); }
// Builds a user message whose content is a list of parts instead of one string. The list may be
// empty, which a test below relies on.
ChatMessage user_parts(std::vector<ContentPart> parts) {
  return ChatMessage{MessageRole::User, MessageContent(std::move(parts)), {}, {}, {}, {}};
}

// The reason when there is no user content to look at, while kNoMatch means a message was read but
// held no keyword. Both come with Unknown and 0.3, so only the reason tells them apart.
constexpr std::string_view kNoUser = "No user message found";
constexpr std::string_view kNoMatch = "No patterns matched, using default";

TEST(FastClassifier, FollowsTheCascadeOnTheLastUserMessage) {
  struct Case {
    std::string_view name;
    std::string text;
    Intent intent;
    float confidence;
    std::string_view reason;
  };
  const Case cases[] = {
      {"case ignored", "Please LIST THE LOGS here", Intent::Shell, 0.8F, "Matched shell-related keywords"},
      {"ls inside a word", "What tools do you have?", Intent::Shell, 0.8F, "Matched shell-related keywords"},
      {"test inside a word", "What is the latest version?", Intent::Shell, 0.8F, "Matched shell-related keywords"},
      {"find shadows find where", "Find where the config is loaded", Intent::Shell, 0.8F,
       "Matched shell-related keywords"},
      {"trailing blank is part of the keyword", "ls", Intent::Unknown, 0.3F, kNoMatch},
      {"meta", "Who are you?", Intent::Meta, 0.9F, "Matched meta-question keywords"},
      {"simple code", "Fix the typo", Intent::SimpleCode, 0.7F, "Matched simple code keywords"},
      {"error in beats error", "An error in line 3", Intent::SimpleCode, 0.7F, "Matched simple code keywords"},
      {"debug", "I get an exception", Intent::Debug, 0.75F, "Matched debug/error keywords"},
      {"vision", "Here is a screenshot", Intent::Vision, 0.8F, "Matched vision-related keywords"},
      {"review", "Please review this", Intent::Review, 0.7F, "Matched review/analysis keywords"},
      {"architecture", "Refactor the module", Intent::Architecture, 0.7F, "Matched architecture/design keywords"},
      {"exploration", "Explain this function", Intent::Exploration, 0.7F, "Matched exploration/understanding keywords"},
      {"nothing", "Hello", Intent::Unknown, 0.3F, kNoMatch},
      {"keyword at the very end", "can you help me refactor", Intent::SimpleCode, 0.7F, "Matched simple code keywords"},
      {"kelvin sign lower-cases to k", "LOO\xE2\x84\xAA FOR the file", Intent::Shell, 0.8F,
       "Matched shell-related keywords"},
      {"dotted capital I keeps its dot", "L\xC4\xB0ST THE LOGS", Intent::Unknown, 0.3F, kNoMatch},
      {"other letters untouched", "\xC3\x89RROR", Intent::Unknown, 0.3F, kNoMatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = FastClassifier::classify_fast({user(c.text)});
    EXPECT_EQ(got.intent, c.intent);
    // Exact comparison works because both sides are float. Without the F suffix, 0.7 would be a
    // double with a slightly different value.
    EXPECT_EQ(got.confidence, c.confidence);
    EXPECT_EQ(got.reason, c.reason);
  }
}

TEST(FastClassifier, EveryKeywordDecidesForItsGroup) {
  struct Group {
    Intent intent;
    std::vector<std::string> keywords;
  };
  // Checked on their own, each keyword must reach its group unless an earlier
  // group's keyword is inside it.
  const Group groups[] = {
      {Intent::Shell,
       {"list the", "show files", "ls ", "dir ", "find ", "grep ", "count files", "how many", "search for", "look for",
        "run ", "execute ", "build", "compile", "test"}},
      {Intent::Meta, {"who are you", "what are you", "about you", "your name", "your capabilities", "limitations"}},
      {Intent::SimpleCode,
       {"fix ", "error in", "syntax", "regex", "how do i ", "what is the ", "what does", "help me ", "one-liner",
        "shorten", "simplify"}},
      {Intent::Debug,
       {"error", "exception", "stack trace", "crash", "bug", "failed to", "not working", "why is it", "debug"}},
      {Intent::Vision,
       {"screenshot", "image", "picture", "photo", "diagram", "look at this", "see attached", "see the"}},
      {Intent::Review, {"review", "audit", "security", "performance", "analyze", "check ", "assess", "evaluate"}},
      {Intent::Architecture,
       {"design", "refactor", "architecture", "improve", "restructure", "pattern", "new feature", "implement",
        "plan "}},
      {Intent::Exploration,
       {"how does", "how does this work", "where is", "understand", "explain", "document", "show me the"}},
  };
  for (const auto& g : groups) {
    for (const auto& k : g.keywords) {
      SCOPED_TRACE(k);
      // The brackets close the text right after the keyword, so the blank in "ls " must come from
      // the keyword itself, and no neighbouring letters can form another match.
      EXPECT_EQ(FastClassifier::classify_fast({user("<" + k + ">")}).intent, g.intent);
      std::string upper = k;
      for (char& c : upper) {
        // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
        // first.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
      EXPECT_EQ(FastClassifier::classify_fast({user("<" + upper + ">")}).intent, g.intent);
    }
  }
  // "find where" is always caught by "find ".
  EXPECT_EQ(FastClassifier::classify_fast({user("find where")}).intent, Intent::Shell);
}

TEST(FastClassifier, ChoosesTheLastUserMessageOnly) {
  EXPECT_EQ(FastClassifier::classify_fast({}).reason, kNoUser);
  // "run " would make this Shell if system messages were read.
  EXPECT_EQ(FastClassifier::classify_fast({msg(MessageRole::System, "run tests")}).reason, kNoUser);

  // An empty last user message ends the search; earlier ones are not read.
  auto got = FastClassifier::classify_fast({user("run the build"), msg(MessageRole::Assistant, "ok"), user("")});
  EXPECT_EQ(got.intent, Intent::Unknown);
  EXPECT_EQ(got.confidence, 0.3F);
  EXPECT_EQ(got.reason, kNoUser);
  // A user message without parts counts as empty and gets the same answer as no message.
  EXPECT_EQ(FastClassifier::classify_fast({user_parts({})}).reason, kNoUser);

  // The assistant's "run the build" would be Shell; it is skipped to reach the user message before
  // it.
  got = FastClassifier::classify_fast({user("Who are you?"), msg(MessageRole::Assistant, "run the build")});
  EXPECT_EQ(got.intent, Intent::Meta);
}

TEST(FastClassifier, ReadsTextPartsJoinedByLineFeeds) {
  const types::ImagePart image{{"data:image/png;base64,AA==", std::nullopt}};
  // An image alone does not give Vision, since the keywords are looked up in text. The message
  // still counts as found, so the reason is kNoMatch and not kNoUser.
  auto got = FastClassifier::classify_fast({user_parts({image})});
  EXPECT_EQ(got.intent, Intent::Unknown);
  EXPECT_EQ(got.reason, kNoMatch);

  // The text becomes "show", a line feed and "files". Joined with a blank instead, it would hold
  // "show files" and come out as Shell.
  EXPECT_EQ(
      FastClassifier::classify_fast({user_parts({types::TextPart{"SHOW"}, image, types::TextPart{"FILES"}})}).intent,
      Intent::Unknown);
  EXPECT_EQ(FastClassifier::classify_fast({user_parts({image, types::TextPart{"A Screenshot"}})}).intent,
            Intent::Vision);
}

TEST(FastClassifier, ConfidencesAreThe32BitValues) {
  EXPECT_EQ(FastClassifier::classify_fast({user("debug")}).confidence, 0.75F);
  // 0.3F is about 0.300000012, so testing it for equality with the double 0.3 would fail. The gap
  // of about 1.2e-8 is well inside the tolerance.
  EXPECT_NEAR(FastClassifier::classify_fast({user("hello")}).confidence, 0.3, 1e-7);
}

}  // namespace
}  // namespace wardline::intent
