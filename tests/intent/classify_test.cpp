/*
 * Checks that classify picks its classifier from config.routing.classifier and applies the
 * configured limits. The first test leaves the config at its defaults and runs a table of
 * conversations through the keyword router, comparing intent, confidence and reason. The second
 * switches to the careful classifier and changes one config and one request step by step. Its
 * expectations rest on the assignments before them, so the steps cannot be reordered freely.
 */
#include "intent/classify.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wardline::intent {
namespace {

using types::ChatMessage;
using types::Intent;
using types::MessageRole;

ChatMessage msg(MessageRole role, std::string text) { return ChatMessage{role, std::move(text), {}, {}, {}, {}}; }

types::ChatCompletionRequest request(std::vector<ChatMessage> messages) {
  types::ChatCompletionRequest r;
  r.model = "gpt-4o";
  r.messages = std::move(messages);
  return r;
}

// The keyword router stays the default and answers as the cascade always
// did, shadowing and substring matches included.
TEST(Classify, KeywordsIsTheDefaultAndKeepsEveryCascadeResult) {
  const config::Config config;
  // Stops the test if the default differs, since the whole table below is worded for the keyword
  // router.
  ASSERT_EQ(config.routing.classifier, "keywords");
  struct Case {
    std::string_view name;
    std::vector<ChatMessage> messages;
    Intent intent;
    float confidence;
    std::string_view reason;
  };
  const std::string_view shell = "Matched shell-related keywords";
  // Some rows match inside a longer word: "tools " holds "ls " and "latest" holds "test", so both
  // questions come out as Shell. The two-message rows show that the last user message decides,
  // even when it is empty or an assistant message follows it.
  const Case cases[] = {
      {"no messages", {}, Intent::Unknown, 0.3F, "No user message found"},
      {"empty last user message",
       {msg(MessageRole::User, "list the files"), msg(MessageRole::User, "")},
       Intent::Unknown,
       0.3F,
       "No user message found"},
      {"case ignored", {msg(MessageRole::User, "Please LIST THE LOGS here")}, Intent::Shell, 0.8F, shell},
      {"ls inside tools", {msg(MessageRole::User, "What tools do you have?")}, Intent::Shell, 0.8F, shell},
      {"test inside latest", {msg(MessageRole::User, "What is the latest version?")}, Intent::Shell, 0.8F, shell},
      {"meta", {msg(MessageRole::User, "Who are you?")}, Intent::Meta, 0.9F, "Matched meta-question keywords"},
      {"simple code",
       {msg(MessageRole::User, "Fix the typo")},
       Intent::SimpleCode,
       0.7F,
       "Matched simple code keywords"},
      {"debug", {msg(MessageRole::User, "I get an exception")}, Intent::Debug, 0.75F, "Matched debug/error keywords"},
      {"vision",
       {msg(MessageRole::User, "Here is a screenshot")},
       Intent::Vision,
       0.8F,
       "Matched vision-related keywords"},
      {"review",
       {msg(MessageRole::User, "Please review this")},
       Intent::Review,
       0.7F,
       "Matched review/analysis keywords"},
      {"architecture",
       {msg(MessageRole::User, "Refactor the module")},
       Intent::Architecture,
       0.7F,
       "Matched architecture/design keywords"},
      {"exploration",
       {msg(MessageRole::User, "Explain this function")},
       Intent::Exploration,
       0.7F,
       "Matched exploration/understanding keywords"},
      {"nothing", {msg(MessageRole::User, "Hello")}, Intent::Unknown, 0.3F, "No patterns matched, using default"},
      {"find shadows find where",
       {msg(MessageRole::User, "Find where the config is loaded")},
       Intent::Shell,
       0.8F,
       shell},
      {"user message before an answer",
       {msg(MessageRole::User, "Who are you?"), msg(MessageRole::Assistant, "run the build")},
       Intent::Meta,
       0.9F,
       "Matched meta-question keywords"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // request takes its vector by value, so the row is copied and stays intact while r gets a tool
    // added.
    auto r = request(c.messages);
    // Tools and tool calls mean nothing to the keyword router.
    r.tools = std::vector<types::Tool>{types::Tool{"function", std::nullopt, {}}};
    const auto got = classify(config, r);
    EXPECT_EQ(got.intent, c.intent);
    EXPECT_EQ(got.confidence, c.confidence);
    EXPECT_EQ(got.reason, c.reason);
  }
}

TEST(Classify, CarefulWhenChosenWithTheConfiguredLimits) {
  config::Config config;
  config.routing.classifier = "careful";
  // The keyword router calls this same question Shell because of "ls "; here it is read as one
  // about the assistant.
  auto r = request({msg(MessageRole::User, "What tools do you have?")});
  EXPECT_EQ(classify(config, r).reason, "careful: question about the assistant");

  r.messages = {msg(MessageRole::User, "What is the latest version?")};
  EXPECT_EQ(classify(config, r).intent, Intent::Unknown);

  // The budget is three quarters of the context: 100 tokens give 150 bytes.
  config.llm.max_context = 100;
  EXPECT_EQ(careful_limits(config).budget, 75U);
  // The text is only 11 bytes, far below 75 tokens, so the refusal shows that more than the text
  // of the message is counted.
  r.messages = {msg(MessageRole::User, "who are you")};
  EXPECT_EQ(classify(config, r).reason, "careful: conversation does not fit the local budget without trimming");

  // Gives the context room again, so that the tools decide the next two results. The message is
  // still "who are you": with a tool offered it stays Unknown until supports_tools is set, and
  // then becomes Meta.
  config.llm.max_context = 8192;
  r.tools = std::vector<types::Tool>{types::Tool{"function", std::nullopt, {}}};
  EXPECT_EQ(classify(config, r).intent, Intent::Unknown);
  config.llm.supports_tools = true;
  EXPECT_TRUE(careful_limits(config).supports_tools);
  EXPECT_EQ(classify(config, r).intent, Intent::Meta);
}

}  // namespace
}  // namespace wardline::intent
