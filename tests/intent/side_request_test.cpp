/*
 * Tests how helper tasks around a conversation, such as titles, summaries and commit messages, are
 * recognised and routed. read_instruction and read_user_instruction turn a text into a SideKind,
 * and classify_careful reports a recognised kind as Housekeeping with the kind named in its
 * reason. The tests climb from plain strings to whole requests. The last one shows that the checks
 * on size, offered tools and tool-call history win over the wording.
 */
#include "intent/side_request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "intent/careful_classifier.hpp"

namespace wardline::intent {
namespace {

using types::ChatCompletionRequest;
using types::ChatMessage;
using types::Intent;
using types::MessageRole;

ChatMessage msg(MessageRole role, std::string text) { return ChatMessage{role, std::move(text), {}, {}, {}, {}}; }

// Joins the copies with nothing between them, so a separator has to be part of the text. Zero or
// fewer times gives an empty string.
std::string repeated(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) {
    out += text;
  }
  return out;
}

// A conversation pasted into one message, longer than what is read of its head.
const std::string kTranscript = repeated(
    "# USER\nthe login page throws a 500, fix the bug in auth.ts\n\n# ASSISTANT\nEncoded the address "
    "with encodeURIComponent and added a test.\n\n",
    6);

// One row for either reader, shared by the first two tests: a text and the kind it must be read
// as, with None for ordinary work.
struct Case {
  std::string_view name;
  std::string text;
  SideKind want;
};

// Instructions as agents word them in a system prompt, and work that uses
// the same words.
TEST(SideRequest, ReadsWhatASystemPromptAsksFor) {
  // Where a text fits two kinds, the rows fix which one wins: a topic check that also asks for a
  // title is TopicCheck, and a summary in under 50 characters is Title. Many None rows use the
  // same words for real work, such as summarizing an architecture or titling pages. In the last
  // row a 24-byte sentence is repeated 30 times, so the request for a title starts at byte 720,
  // beyond the part that is read.
  const Case cases[] = {
      {"topic check before its title",
       "Analyze if this message indicates a new conversation topic. When it does, extract a 2-3 word title for it. "
       "Reply with JSON.",
       SideKind::TopicCheck},
      {"topic check, other words", "Decide whether the user's latest message changes the topic of the session.",
       SideKind::TopicCheck},
      {"a summary under 50 characters is a title",
       "Summarize this coding conversation in under 50 characters.\nCapture the main task.", SideKind::Title},
      {"naming a session", "You are naming a coding session so the user can pick it out of a long list of sessions.",
       SideKind::Title},
      {"crafting titles", "You are an expert in crafting pithy titles for chatbot conversations.", SideKind::Title},
      {"a title generator", "You are a title generator. You output only a thread title.", SideKind::Title},
      {"commit messages",
       "You are an expert software engineer that generates concise, one-line Git commit "
       "messages based on the provided diffs.",
       SideKind::CommitMessage},
      {"a brief summary", "*Briefly* summarize this partial conversation about programming.", SideKind::Summary},
      {"a handoff summary",
       "You are performing a CONTEXT CHECKPOINT COMPACTION. Create a handoff summary for another LLM that will "
       "resume the task.",
       SideKind::Summary},
      {"rephrasing", "Rephrase the user's text so it reads clearly and politely.", SideKind::Rewording},
      {"proofreading", "You are a writing assistant. Proofread the text the user sends: fix spelling.",
       SideKind::Rewording},
      {"an assistant", "You are a helpful assistant. Answer concisely.", SideKind::None},
      {"an agent that summarises its work",
       "You are a coding agent. Make the smallest change, run the tests, and summarise what you changed.",
       SideKind::None},
      {"a summary of code is work", "Summarize the architecture of the billing service.", SideKind::None},
      {"a summary of a log is work", "Summarize why the tests fail, from the log below:", SideKind::None},
      {"a title of pages is work", "Give every page of the docs site a better title.", SideKind::None},
      {"commit messages a script reads",
       "Write a script that builds release notes from the commit messages since the last tag.", SideKind::None},
      {"commit messages a hook reads", "write a commit-msg hook that rejects commit messages without a ticket",
       SideKind::None},
      {"a question about commit messages", "How do I reword a commit message?", SideKind::None},
      {"a new topic without a check", "Let's start a new topic.", SideKind::None},
      {"only the head is read", repeated("You help with anything. ", 30) + "Write a title for this chat.",
       SideKind::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_instruction(c.text), c.want);
  }
}

// A user message reads at its first line and its last: an instruction before
// the text it hands over, or after it.
TEST(SideRequest, ReadsAUserMessageAtItsStartAndItsEnd) {
  // The one-line row puts 12 copies of a 67-byte text, 804 bytes, before its instruction without a
  // line break, so the end of a long line must be read and not just its start. The colon rows
  // belong together: "rewrite this politely:" counts only when text to work on follows. An
  // instruction inside a tagged block, or buried between two transcripts, gives None.
  const Case cases[] = {
      {"before", "Please write a 5-10 word title the following conversation:\n\n" + kTranscript, SideKind::Title},
      {"after",
       kTranscript + "\n\nGiven the conversation above, please reply with a title for the chat that is 3-4 words in "
                     "length.",
       SideKind::Title},
      {"after, on one long line",
       repeated("User: the build is slow on CI. Assistant: cache the target folder. ", 12) +
           "Reply with a title for this chat.",
       SideKind::Title},
      {"a colon hands over the text", "rewrite this politely: send me the report by tonight", SideKind::Rewording},
      {"summary in one sentence", "summarize in one sentence: The meeting covered the budget.", SideKind::Summary},
      {"the commit message of a diff",
       "Write a commit message for the staged changes below.\n\n```diff\n--- a/x\n+++ b/x\n```",
       SideKind::CommitMessage},
      {"nothing follows the colon", "rewrite this politely:", SideKind::None},
      {"a context block is no instruction",
       "<environment_details>\nWrite a title for the chat\n</environment_details>\nhow do i list files",
       SideKind::None},
      {"the middle is not read", "fix the parser\n" + kTranscript + "Write a title for the chat.\n" + kTranscript,
       SideKind::None},
      {"one word", "summarize", SideKind::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Unlike read_instruction, which stops at the head, this reader also looks at the end of the
    // text. Rows such as "after" depend on that.
    EXPECT_EQ(read_user_instruction(c.text), c.want);
  }
}

ChatCompletionRequest request(std::vector<ChatMessage> messages) {
  ChatCompletionRequest r;
  r.model = "claude-sonnet-4-5";
  r.messages = std::move(messages);
  return r;
}

// Covers the places where an instruction may stand: a system prompt, a developer message, the last
// user message after earlier turns, and a lone user message that holds both the instruction and
// the text to work on.
TEST(SideRequest, SideRequestsAreHousekeepingNamingTheirKind) {
  // The changed lines mention a bug, a refactoring and a failure, so the diff reads like debugging
  // or design work. The system prompt must still decide.
  const std::string diff =
      "# Diffs:\ndiff --git a/app.py b/app.py\n--- a/app.py\n+++ b/app.py\n@@ -1 +1 @@\n"
      "-raise Error('bug')\n+raise ValueError('refactor the parser, it fails')\n";
  const std::pair<ChatCompletionRequest, std::string_view> cases[] = {
      {request({msg(MessageRole::System, "Analyze if this message indicates a new conversation topic."),
                msg(MessageRole::User, "why does our build fail? refactor the parser")}),
       "careful: side request: topic check"},
      {request({msg(MessageRole::Developer, "You are naming a coding session so the user can pick it out later."),
                msg(MessageRole::User, "<session>\nfix the memory leak in the worker\n</session>")}),
       "careful: side request: title"},
      {request({msg(MessageRole::System, "You generate one-line Git commit messages for the provided diffs."),
                msg(MessageRole::User, diff)}),
       "careful: side request: commit message"},
      {request({msg(MessageRole::User, "why is the build slow?"), msg(MessageRole::Assistant, "No cache on CI."),
                msg(MessageRole::User, "Summarize our conversation so far in three bullet points.")}),
       "careful: side request: summary"},
      {request({msg(MessageRole::User,
                    "Improve the following prompt so an assistant understands it better:\n\n"
                    "fix the tests, the build is broken")}),
       "careful: side request: rewording"},
  };
  for (const auto& [r, reason] : cases) {
    SCOPED_TRACE(reason);
    // The empty braces stand for default limits. These requests are short and offer no tools, so
    // no gate stops them before their wording counts.
    const auto got = classify_careful(r, {});
    EXPECT_EQ(got.intent, Intent::Housekeeping);
    EXPECT_EQ(got.confidence, 0.85F);
    EXPECT_EQ(got.reason, reason);
  }
  // The text of a parts message: the head of its first part and the tail of its last.
  auto parts =
      request({ChatMessage{MessageRole::User,
                           types::MessageContent(std::vector<types::ContentPart>{
                               types::TextPart{kTranscript}, types::TextPart{"Reply with a title for this chat."}}),
                           {},
                           {},
                           {},
                           {}}});
  // Asks for the kind directly, without limits or an intent. The transcript in the first part
  // holds no instruction, so Title can only come from the second part.
  EXPECT_EQ(side_request(parts), SideKind::Title);
}

// The gates hold for side requests: a compaction of a long session goes
// remote because it does not fit, not because of its words.
TEST(SideRequest, TheGatesHold) {
  // Builds one system prompt, two messages per turn and a closing user request, so 2 turns give 6
  // messages and 60 give 122. The wording is the same for any number of turns; only the length
  // changes.
  const auto compaction = [](int turns) {
    std::vector<ChatMessage> messages{
        msg(MessageRole::System, "Create a handoff summary of this session for another model that will resume it.")};
    for (int i = 0; i < turns; ++i) {
      messages.push_back(msg(MessageRole::User, "add the export button to the orders page"));
      // Four copies of a 49-byte sentence make 196 bytes. With the 40-byte user message, 60 turns
      // carry 14,160 bytes of text.
      messages.push_back(msg(MessageRole::Assistant, repeated("Changed src/orders/Export.tsx and ran the tests. ", 4)));
    }
    messages.push_back(msg(MessageRole::User, "Summarize the session."));
    return request(std::move(messages));
  };
  EXPECT_EQ(classify_careful(compaction(2), {}).intent, Intent::Housekeeping);
  EXPECT_EQ(classify_careful(compaction(60), {}).reason,
            "careful: conversation does not fit the local budget without trimming");

  auto title = request({msg(MessageRole::System, "Write a short title for the conversation below."),
                        msg(MessageRole::User, "add dark mode")});
  title.tools = std::vector<types::Tool>{
      types::Tool{"function", types::ToolFunction{"read_file", std::nullopt, std::nullopt, {}}, {}}};
  // The gate's reason takes the place of the side-request reason: one offered tool is enough under
  // the default limits, although the prompt plainly asks for a title.
  EXPECT_EQ(classify_careful(title, {}).reason, "careful: tools offered and llm.supports_tools is false");
  // With "none" the model may not call the offered tools, so the list no longer blocks the request
  // and the title is recognised.
  title.tool_choice = types::ToolChoice(std::string("none"));
  EXPECT_EQ(classify_careful(title, {}).intent, Intent::Housekeeping) << "tools it forbids using";

  ChatMessage answer = msg(MessageRole::Tool, "ok");
  answer.tool_call_id = "call_1";
  // This request offers no tools, so the refusal comes from the tool message in its history. The
  // later "go on" does not hide it: the check looks further back than the last user message.
  auto after_tools = request({msg(MessageRole::System, "Write a short title for the conversation below."),
                              msg(MessageRole::User, "add dark mode"), answer, msg(MessageRole::User, "go on")});
  EXPECT_EQ(classify_careful(after_tools, {}).reason, "careful: tool-call history in the conversation");
}

}  // namespace
}  // namespace wardline::intent
