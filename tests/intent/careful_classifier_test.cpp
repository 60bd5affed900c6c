/*
 * Pins down what classify_careful answers for a conversation: an intent, a confidence and a
 * reason. Word rules, a scorer for what the rules leave open, and gates on the conversation as a
 * whole can each decide the outcome. Many different roads end in Unknown, so the tests check the
 * reason as well as the intent to tell them apart. Single user messages go through a table runner,
 * while the later tests build conversations by hand for content parts, roles, tools and the byte
 * budget.
 */
#include "intent/careful_classifier.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wardline::intent {
namespace {

using ::testing::HasSubstr;
using types::ChatCompletionRequest;
using types::ChatMessage;
using types::ContentPart;
using types::Intent;
using types::MessageContent;
using types::MessageRole;

// The empty braces leave the remaining fields unset; the tool test assigns tool_calls and
// tool_call_id on the returned message.
ChatMessage msg(MessageRole role, std::string text) { return ChatMessage{role, std::move(text), {}, {}, {}, {}}; }
ChatMessage user(std::string text) { return msg(MessageRole::User, std::move(text)); }

// Tools stay unset here, so a test that wants tools offered has to assign them afterwards.
ChatCompletionRequest request(std::vector<ChatMessage> messages) {
  ChatCompletionRequest r;
  r.model = "gpt-4o";
  r.messages = std::move(messages);
  return r;
}

// One user message and no tools, so the gates on history and tools have nothing to object to and
// the text decides.
types::IntentClassification careful(std::string text, CarefulLimits limits = {}) {
  return classify_careful(request({user(std::move(text))}), limits);
}

// `name` and `reason` are views and need strings that outlive the run, such as literals. `text`
// owns its characters because some rows build it at run time, for example with std::string(500,
// 'x').
struct Case {
  std::string_view name;
  std::string text;
  Intent intent;
  std::string_view reason;  // a part of the reason
};

void run(const std::vector<Case>& cases) {
  // The EXPECT checks do not stop the loop, so one failing row does not hide the next, and the
  // trace names the row that failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = careful(c.text);
    EXPECT_EQ(got.intent, c.intent) << got.reason;
    // A part is enough: the full reason starts with "careful: " and may quote the word that
    // decided, as in coding work ("the bug").
    EXPECT_THAT(got.reason, HasSubstr(c.reason));
    // Confidence follows from the intent alone, so a scored General and a Shell found by a rule
    // both expect 0.85. EXPECT_EQ compares exactly, which is why the literals are floats: 0.3 as a
    // double is a different number from 0.3F.
    EXPECT_EQ(got.confidence, c.intent == Intent::Unknown ? 0.3F : c.intent == Intent::Meta ? 0.9F : 0.85F);
  }
}

// What no rule decides, the scorer reads: everyday questions, small code and
// how-to questions without a trigger word, in the languages the router reads.
TEST(CarefulClassifier, ScoresEverydayAndSmallCodeQuestionsInTheLanguagesItReads) {
  // The reason shows which stage answered. Rows with "scored as" passed the rules undecided, while
  // the Chinese git row is settled by the shell how-to rule and the Portuguese one by the syntax
  // rule. The last row marks the lower end: a single word such as "summarize" is too little to
  // score, so the answer stays Unknown.
  run({
      {"fact", "how tall is mount everest", Intent::General, "scored as an everyday question"},
      {"conversion", "convert 70 kg to pounds", Intent::General, "scored as an everyday question"},
      {"short text", "write a limerick about a cat", Intent::General, "scored as an everyday question"},
      {"how-to without a trigger word", "js array sum", Intent::SimpleCode, "scored as a small code question"},
      {"small code", "python function to check if a string is a palindrome", Intent::SimpleCode,
       "scored as a small code question"},
      {"French", "combien de grammes dans une livre ?", Intent::General, "scored as an everyday question"},
      {"Spanish", "¿Cuántos metros tiene un kilómetro?", Intent::General, "scored as an everyday question"},
      {"German capitals fold", "WIE VIELE METER HAT EINE MEILE?", Intent::General, "scored as an everyday question"},
      {"Portuguese how-to word", "como somar os elementos de uma lista em python", Intent::SimpleCode,
       "small syntax question"},
      {"Chinese", "一公斤等于多少磅", Intent::General, "scored as an everyday question"},
      {"Japanese", "日本の首都はどこ？", Intent::General, "scored as an everyday question"},
      {"Chinese how-to naming a command", "git怎么撤销上一次提交", Intent::Shell, "shell how-to question"},
      {"greeting in Spanish", "hola, ¿qué tal?", Intent::Meta, "greeting"},
      {"meta in Chinese", "你好，你是谁？", Intent::Meta, "question about the assistant"},
      {"one word is too little", "summarize", Intent::Unknown, "no rule matched"},
  });
}

TEST(CarefulClassifier, KeepsWorkAndLanguagesItDoesNotReadRemote) {
  // Two different objections end in Unknown here. In a language the router reads, a work word is a
  // veto and can be quoted in the reason, such as "pourquoi". Otherwise the language itself is
  // refused. Russian and Korean have scripts of their own, but Italian and Dutch use Latin
  // letters, so a check of the alphabet alone would let them through. The last row guards the
  // other side: one λ in an English sentence must not make it a foreign language.
  run({
      {"work in French", "pourquoi mon serveur renvoie des erreurs 500", Intent::Unknown, "coding work (\"pourquoi\")"},
      {"work in German", "unser Build schlägt fehl", Intent::Unknown, "coding work"},
      {"work in Chinese", "帮我重构这个模块", Intent::Unknown, "coding work (\"重构\")"},
      {"work in Japanese", "このバグを直して", Intent::Unknown, "coding work (\"バグ\")"},
      {"Russian", "сколько километров в миле", Intent::Unknown, "language the router does not read"},
      {"Korean", "파이썬에서 리스트를 정렬하는 방법", Intent::Unknown, "language the router does not read"},
      {"Italian", "quanti metri sono in un miglio? posso usare questo", Intent::Unknown,
       "language the router does not read"},
      {"Dutch", "hoe verwijder ik een bestand", Intent::Unknown, "language the router does not read"},
      {"a Greek letter is no language", "what does λ mean in physics", Intent::General, "scored"},
  });
}

TEST(CarefulClassifier, RecognisesQuestionsAsPeopleWriteThem) {
  // Near pairs show which rule wins. "how do i find the bug in my parser" has the form of the
  // first row, yet "the bug" makes it coding work, so the veto must outrank the shell how-to rule.
  // Inline code is read here as the thing asked about: `tar -xzvf` leads to the command rule, a
  // pattern in backticks to the regex rule. The kubectl row starts with a command like the ssh
  // row, but with a log line pasted below it is no short shell request.
  run({
      {"how-to with a verb and an object", "how do i list hidden files", Intent::Shell, "shell how-to question"},
      {"command to", "Command to see which process is using port 3000?", Intent::Shell, "shell how-to question"},
      {"how-to naming a command", "how to undo git add", Intent::Shell, "shell how-to question"},
      {"what a command does", "what does chmod 755 do", Intent::Shell, "what a command does"},
      {"what inline code does", "what does `tar -xzvf` mean?", Intent::Shell, "what a command does"},
      {"what a flag does", "what does -p do in mkdir", Intent::Shell, "what a command does"},
      {"imperative", "kill process on port 8080", Intent::Shell, "short shell request"},
      {"command first", "ssh into a server with a specific private key", Intent::Shell, "short shell request"},
      {"order about pasted output", "kubectl get pods shows this\n\n2024-06-02T10:11:12Z FATAL startup aborted",
       Intent::Unknown, "no rule matched"},
      {"polite imperative", "please find files larger than 100MB in my home folder", Intent::Shell,
       "short shell request"},
      {"question naming a command", "is rsync faster than scp?", Intent::Shell, "short question about a command"},
      {"meta", "What can you do?", Intent::Meta, "question about the assistant"},
      {"which model", "which model are you", Intent::Meta, "question about the assistant"},
      {"greeting", "Hi there! \xF0\x9F\x91\x8B", Intent::Meta, "greeting"},
      {"thanks", "thanks a lot, that works", Intent::Meta, "greeting"},
      {"regex", "regex to match an IPv4 address", Intent::SimpleCode, "small regex question"},
      {"regex in code", "what does `^\\d{3}-\\d{4}$` match?", Intent::SimpleCode, "small regex question"},
      {"syntax", "what's the syntax for a ternary in python", Intent::SimpleCode, "small syntax question"},
      {"curly apostrophe", "what\xE2\x80\x99s the syntax for an f-string", Intent::SimpleCode, "small syntax question"},
      {"work vetoes a shell word", "how do i find the bug in my parser", Intent::Unknown, "coding work (\"the bug\")"},
      {"work phrase", "list the functions in this file and explain them", Intent::Unknown,
       "coding work (\"this file\")"},
      {"real work", "Add a retry with exponential backoff to the HTTP client", Intent::Unknown, "no rule matched"},
      {"nothing to go by", "hmm", Intent::Unknown, "no rule matched"},
  });
}

TEST(CarefulClassifier, MatchesWholeWordsOnly) {
  // Not only letters keep a word from matching; '-', '.' and '/' do too. So "--dry-run" holds no
  // "run", "chmod.sh" is not chmod, and a git inside a path or URL is not the command. A question
  // about what such a name does gets a reason of its own and stays Unknown instead of passing for
  // Shell.
  run({
      {"ls inside words", "the TLS handshake fails at all levels", Intent::Unknown, "coding work (\"fails\")"},
      {"test inside words", "What is the latest version?", Intent::Unknown, "no rule matched"},
      {"run inside a flag", "what happens with --dry-run", Intent::Unknown, "no rule matched"},
      {"build inside a word", "rebuild everything", Intent::Unknown, "no rule matched"},
      {"command inside a longer word", "what does chmodx do", Intent::Unknown, "what an unknown name does"},
      {"command inside a file name", "what does chmod.sh do", Intent::Unknown, "what an unknown name does"},
      {"command inside a path", "what does ./scripts/git/sync do", Intent::Unknown, "what an unknown name does"},
      {"command inside a URL", "what does https://git.example.com/ do", Intent::Unknown, "what an unknown name does"},
      {"verb inside a path", "open tests/test_units.py/list", Intent::Unknown, "no rule matched"},
  });
}

TEST(CarefulClassifier, IgnoresCodeLogsQuotesAndContextBlocks) {
  // Many rows hide "what can you do" or "who are you" in the ignored part. Either would be Meta if
  // it were read, so a leak changes the intent. If nothing else is left, the reason is "no words
  // of the user's own"; if a plain "summarize" remains, it is "no rule matched". Tags differ: the
  // question inside <task> is read, while work words in <environment_details> cast no veto.
  // Ignored text still counts by its amount, as 500 fenced characters or nine log lines make the
  // message work.
  run({
      {"fenced", "```\nwhat can you do\n```", Intent::Unknown, "no words of the user's own"},
      {"tilde fence never closed", "~~~\nwhat can you do", Intent::Unknown, "no words of the user's own"},
      {"inline code", "rename `what can you do`", Intent::Unknown, "no rule matched"},
      {"context block", "<environment_details>\nwhat can you do\n</environment_details>\nsummarize", Intent::Unknown,
       "no rule matched"},
      {"unclosed context block takes the rest", "summarize\n<file path=\"a.txt\">\nwho are you", Intent::Unknown,
       "no rule matched"},
      {"log line", "2024-05-01 12:00:00 who are you\n\nsummarize", Intent::Unknown, "no rule matched"},
      {"log block runs to a blank line", "ERROR boot\nwho are you\n\nsummarize", Intent::Unknown, "no rule matched"},
      {"stack frame", "    at who (are.js:1:2)\n\nsummarize", Intent::Unknown, "no rule matched"},
      {"quote", "> who are you\n\nsummarize", Intent::Unknown, "no rule matched"},
      {"question outside a context block",
       "<task>\nhow do i list hidden files\n</task>\n<environment_details>\n"
       "refactor the build, tests fail\n</environment_details>",
       Intent::Shell, "shell how-to question"},
      {"work word inside a log is no veto", "what does this git message mean?\n\nerror: failed to push some refs",
       Intent::Shell, "what a command does"},
      {"much pasted code is work", "what does this do?\n```\n" + std::string(500, 'x') + "\n```", Intent::Unknown,
       "pasted code or logs"},
      {"many pasted lines are work", "which command?\n[E] a\n[E] b\n[E] c\n[E] d\n[E] e\n[E] f\n[E] g\n[E] h\n[E] i",
       Intent::Unknown, "pasted code or logs"},
      {"text tool results", "[execute_command for 'ls -la'] Result:\nhow do i list hidden files", Intent::Unknown,
       "tool results in the user message"},
  });
  std::string words;
  // 61 rounds of two words make 122 words. None of them is a work word, so the length has to be
  // the ground for refusing.
  for (int i = 0; i < 61; ++i) {
    words += "list files ";
  }
  run({{"long", words, Intent::Unknown, "long request"}});
}

TEST(CarefulClassifier, ReadsTextPartsOfTheLastUserMessage) {
  const types::ImagePart image{{"data:image/png;base64,AA==", std::nullopt}};
  auto parts = [](std::vector<ContentPart> p) {
    return ChatMessage{MessageRole::User, MessageContent(std::move(p)), {}, {}, {}, {}};
  };
  // The image adds no words, so the texts around it read as one question, "how do i list files".
  EXPECT_EQ(classify_careful(request({parts({types::TextPart{"how do i"}, image, types::TextPart{"list files"}})}), {})
                .intent,
            Intent::Shell);
  // A user message without text, be it an image alone or no content at all, gives the same reason
  // as one that is nothing but a code fence.
  EXPECT_EQ(classify_careful(request({parts({image})}), {}).reason, "careful: no words of the user's own");
  EXPECT_EQ(classify_careful(request({ChatMessage{MessageRole::User, std::nullopt, {}, {}, {}, {}}}), {}).reason,
            "careful: no words of the user's own");
  // Earlier user messages and later answers play no part.
  EXPECT_EQ(
      classify_careful(request({user("who are you"), msg(MessageRole::Assistant, "a model"), user("hmm")}), {}).intent,
      Intent::Unknown);
  EXPECT_EQ(classify_careful(request({user("who are you"), msg(MessageRole::Assistant, "refactor it")}), {}).intent,
            Intent::Meta);
  // The phrase that is Meta from a user is not read from a system message. Having no user message
  // is also told apart from having one without words.
  EXPECT_EQ(classify_careful(request({msg(MessageRole::System, "who are you")}), {}).reason,
            "careful: no user message");
}

TEST(CarefulClassifier, GatesKeepWhatTheLocalModelCannotTakeWhole) {
  // On its own this question is a Shell how-to, so an Unknown in the table below has to come from
  // the gate under test.
  const std::string question = "how do i list hidden files";
  types::ToolCall call{"call_1", "function", types::ToolCallFunction{"run", "{}"}};
  // An assistant turn that only calls a tool has null content and carries the call in tool_calls.
  // The tool message refers back to it through the same id, "call_1".
  ChatMessage calling = msg(MessageRole::Assistant, "");
  calling.content = MessageContent(nullptr);
  calling.tool_calls = std::vector<types::ToolCall>{call};
  ChatMessage answer = msg(MessageRole::Tool, "a\nb");
  answer.tool_call_id = "call_1";

  // The conversation is just the question, with no call made yet: offering tools is enough for the
  // gate.
  auto with_tools = request({user(question)});
  with_tools.tools =
      std::vector<types::Tool>{types::Tool{"function", types::ToolFunction{"run", std::nullopt, std::nullopt, {}}, {}}};

  // Unlike Case, a row holds a whole request, since these gates look beyond the last user message
  // at tools, roles and history.
  struct GateCase {
    std::string_view name;
    ChatCompletionRequest request;
    CarefulLimits limits;
    std::string_view reason;
  };
  // Either half of a tool exchange is enough, as the second row has a tool's answer without the
  // call. The system prompt row offers no tools in the request, so the description in the text is
  // what counts. The last row is refused for its order: its first message is the assistant's.
  const GateCase cases[] = {
      {"a tool call earlier", request({user("list"), calling, answer, user(question)}), {}, "tool-call history"},
      {"a tool answer alone", request({user("list"), answer, user(question)}), {}, "tool-call history"},
      {"tools offered", with_tools, {}, "tools offered and llm.supports_tools is false"},
      {"tools described in the system prompt",
       request({msg(MessageRole::System, "You are an agent.\n\nTOOL USE\n\n<read_file><path>...</path></read_file>"),
                user(question)}),
       {},
       "tools described in the system prompt"},
      {"starts with an answer",
       request({msg(MessageRole::Assistant, "Hello"), user(question)}),
       {},
       "does not start at a user message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = classify_careful(c.request, c.limits);
    EXPECT_EQ(got.intent, Intent::Unknown);
    EXPECT_EQ(got.confidence, 0.3F);
    EXPECT_THAT(got.reason, HasSubstr(c.reason));
  }
  // The second limit says that tools are supported. With it set, the same request passes the gate
  // and is Shell again.
  EXPECT_EQ(classify_careful(with_tools, {6144, true}).intent, Intent::Shell);
  // The gates hold for what the scorer would send local too.
  auto scored = with_tools;
  // Only the messages are replaced. The offered tools stay and must outrank the scorer, which
  // takes this text for General when it stands alone.
  scored.messages = {user("convert 70 kg to pounds")};
  EXPECT_THAT(classify_careful(scored, {}).reason, HasSubstr("tools offered"));
  // With the tools still offered there would be two grounds for refusal, and the reason could not
  // show that the history gate acts by itself.
  scored.tools.reset();
  scored.messages = {user("list"), calling, answer, user("convert 70 kg to pounds")};
  EXPECT_THAT(classify_careful(scored, {}).reason, HasSubstr("tool-call history"));
  // Developer messages count as system messages, and the gate is no veto on
  // the assistant's own words.
  EXPECT_EQ(classify_careful(request({msg(MessageRole::Developer, "Be brief."), user(question)}), {}).intent,
            Intent::Shell);
}

TEST(CarefulClassifier, FitsTheBudgetAsTheLocalRoadMeasuresIt) {
  // Twice the budget in bytes: system texts at their length, the others at
  // their length plus 200.
  const std::string question = "how do i list hidden files";
  const CarefulLimits limits{1000, false};
  // What is left for the system text. The question has 26 bytes, so 2000 - 226 - 202 - 203 = 1369.
  // The 2 and 3 are the lengths of "hi" and "hey" below and have to change with them. The
  // arithmetic is unsigned: a budget too small for the 631 bytes of the other messages would wrap
  // to a huge number.
  const std::size_t room = 2 * 1000 - (question.size() + 200) - (2 + 200) - (3 + 200);
  // Only the system text varies in size. The first message after it is the user's, which keeps the
  // gate on conversations that start with an answer out of the way.
  auto conversation = [&](std::size_t system_bytes) {
    return request({msg(MessageRole::System, std::string(system_bytes, 's')), user("hi"),
                    msg(MessageRole::Assistant, "hey"), user(question)});
  };
  // 1369 bytes of system text fill the 2000 exactly, and an exact fit still passes.
  EXPECT_EQ(classify_careful(conversation(room), limits).intent, Intent::Shell);
  // One byte more makes 2001, and the conversation is refused instead of being trimmed.
  const auto over = classify_careful(conversation(room + 1), limits);
  EXPECT_EQ(over.intent, Intent::Unknown);
  EXPECT_EQ(over.reason, "careful: conversation does not fit the local budget without trimming");
  // A budget so large that twice it overflows is no limit.
  EXPECT_EQ(classify_careful(conversation(room + 1), {UINT64_MAX, false}).intent, Intent::Shell);
}

}  // namespace
}  // namespace wardline::intent
