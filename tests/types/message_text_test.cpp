/*
 * Pins down how message content flattens to plain text: text_content gives the string, text_length
 * its size in bytes, and contains searches it, so the three must agree on where line feeds fall.
 * Content can be a string, null, a list of parts or an absent optional. A table of intent names
 * stands at the end, apart from the rest.
 */
#include "types/message_text.hpp"

#include <gtest/gtest.h>

#include "types/intent.hpp"

namespace wardline::types {
namespace {

MessageContent parts(std::vector<ContentPart> p) { return MessageContent(std::move(p)); }
ContentPart text(std::string t) { return TextPart{std::move(t)}; }
ContentPart image() { return ImagePart{{"http://x/a.png", std::nullopt}}; }

TEST(MessageText, FlattensPartsWithOneLineFeedBetweenTexts) {
  struct Case {
    std::string_view name;
    MessageContent content;
    std::string_view want;
  };
  // Only texts are joined, so an image between "a" and "b" leaves one line feed, not two. An empty
  // text still counts as a text: "" and "x" give "\nx".
  const Case cases[] = {
      {"text as is", MessageContent(std::string("Hello")), "Hello"},
      {"empty text", MessageContent(std::string()), ""},
      {"image adds nothing", parts({text("a"), image(), text("b")}), "a\nb"},
      {"empty parts still join", parts({text(""), text("x")}), "\nx"},
      {"images only", parts({image()}), ""},
      {"no parts", parts({}), ""},
      {"image first and last", parts({image(), text("a"), image()}), "a"},
      {"other kinds add nothing", parts({text("a"), ContentPart(OtherPart{json::Object{{"type", "file"}}}), text("b")}),
       "a\nb"},
      {"null content", MessageContent(nullptr), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(text_content(c.content), c.want);
    // The length counts the joining line feed too: "a\nb" is 3.
    EXPECT_EQ(text_length(c.content), c.want.size());
  }
}

TEST(MessageText, AbsentContentIsEmpty) {
  const std::optional<MessageContent> absent;
  EXPECT_EQ(text_content(absent), "");
  EXPECT_EQ(text_length(absent), 0u);
  EXPECT_TRUE(contains(absent, ""));
  EXPECT_FALSE(contains(absent, "a"));
}

TEST(MessageText, ContainsIsAnExactByteSearchOfTheFlatText) {
  const MessageContent hello(std::string("Hello"));
  EXPECT_FALSE(contains(hello, "hello"));
  EXPECT_TRUE(contains(hello, "Hell"));
  EXPECT_TRUE(contains(hello, ""));

  // A list without texts flattens to "", which holds the empty string and nothing else.
  for (const auto& empty : {parts({image()}), parts({})}) {
    EXPECT_FALSE(contains(empty, "a"));
    EXPECT_TRUE(contains(empty, ""));
  }

  // The line feed falls inside the word: "fo" and "o bar" give "fo\no bar", so a match across
  // parts must include it.
  const auto split = parts({text("fo"), image(), text("o bar")});
  EXPECT_FALSE(contains(split, "foo"));
  EXPECT_TRUE(contains(split, "fo\no"));
}

TEST(IntentNames, EveryIntentHasItsName) {
  const std::pair<Intent, std::string_view> names[] = {
      {Intent::Shell, "SHELL"},
      {Intent::SimpleCode, "SIMPLE_CODE"},
      {Intent::Debug, "DEBUG"},
      {Intent::Architecture, "ARCHITECTURE"},
      {Intent::Exploration, "EXPLORATION"},
      {Intent::Review, "REVIEW"},
      {Intent::Meta, "META"},
      {Intent::Vision, "VISION"},
      {Intent::General, "GENERAL"},
      {Intent::Housekeeping, "HOUSEKEEPING"},
      {Intent::Unknown, "UNKNOWN"},
  };
  for (const auto& [intent, name] : names) {
    EXPECT_EQ(intent_name(intent), name);
  }
}

}  // namespace
}  // namespace wardline::types
