/*
 * Runs the built program with --explain on request bodies and checks the road it names, its exit
 * status and its error text. Each test writes a configuration and a body into a fresh temporary
 * folder, starts the program there through the fixture, and waits for it to end before looking at
 * the output. An explanation goes to standard output with status 0; a failure gives status 1 and a
 * message on standard error.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "process.hpp"
#include "support/closed_port.hpp"

namespace wardline {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using proc::Process;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

const fs::path kProgram = WARDLINE_BINARY_DIR "/wardline";
constexpr auto kTimeout = 20s;

class Explain : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/wardline-explain-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The temporary stream is closed at the end of the statement, so the text is in the file before
  // the program starts.
  void write(const std::string& name, std::string_view text) { std::ofstream(dir_ / name, std::ios::binary) << text; }

  Process run(const fs::path& program, std::vector<std::string> args) {
    // Relative names such as body.json resolve because the program runs in dir_. HOME and
    // XDG_CONFIG_HOME point there too, which keeps a developer's own configuration out of the
    // result, and NO_COLOR keeps escape codes out of the exact comparisons.
    return Process::start(program,
                          {std::move(args),
                           dir_,
                           {{"HOME", dir_.native()}, {"XDG_CONFIG_HOME", (dir_ / "xdg").native()}, {"NO_COLOR", "1"}}});
  }

  fs::path dir_;
};

// A shell question in a short conversation, with a server bound to a port
// that is in use (held by the test): explaining binds nothing, so it still
// succeeds.
constexpr std::string_view kQuestion = R"({"model":"gpt-4o","messages":[{"role":"system","content":"Be brief."},)"
                                       R"({"role":"user","content":"how do i list hidden files"}]})";

TEST_F(Explain, PrintsEachRouterWithItsRoadAndSendsNothing) {
  test::ClosedPort taken;
  write("wardline.yaml", "server: {bind: \"" + taken.address() + "\"}\nllm: {endpoint: \"" +
                             taken.url("/v1/chat/completions") + "\"}\nrouting: {classifier: careful}\n");
  write("body.json", kQuestion);
  auto p = run(kProgram, {"--explain", "body.json"});
  ASSERT_EQ(p.finish(kTimeout), 0) << p.err();
  // The two routers disagree here: keywords sends the question remote at 0.70, careful keeps it
  // local at 0.85. Both are printed, and the mark follows the configured classifier. The 2 of 2
  // counts the system message with the user's.
  EXPECT_EQ(p.out(),
            "keywords\n"
            "  intent: SIMPLE_CODE\n"
            "  confidence: 0.70\n"
            "  reason: Matched simple code keywords\n"
            "  road: remote\n"
            "careful (routing.classifier)\n"
            "  intent: SHELL\n"
            "  confidence: 0.85\n"
            "  reason: careful: shell how-to question\n"
            "  road: fast local, keeps 2 of 2 messages\n");
  EXPECT_THAT(p.err(), IsEmpty());
}

TEST_F(Explain, ReadsStandardInputUnderTheGivenConfiguration) {
  // A small local context: the keyword router's match is trimmed to the
  // last user message, the careful router keeps the request remote.
  write("small.yaml", "llm: {max_context: 300}\n");
  // The 300 x's push the conversation past what a max_context of 300 leaves for it, while the last
  // of the three messages still fits alone.
  write("body.json", R"({"model":"gpt-4o","messages":[{"role":"user","content":")" + std::string(300, 'x') +
                         R"("},{"role":"assistant","content":"ok"},{"role":"user","content":"grep for it"}]})");
  // The shell supplies the redirection that "-" reads from; exec replaces it with the program, so
  // the exit status is the program's own.
  auto p = run("/bin/sh", {"-c", "exec '" + kProgram.native() + "' --config small.yaml --explain - < body.json"});
  ASSERT_EQ(p.finish(kTimeout), 0) << p.err();
  // small.yaml names no classifier, so the mark on keywords shows the default.
  EXPECT_THAT(p.out(), StartsWith("keywords (routing.classifier)\n  intent: SHELL\n"));
  // Matching on into the next heading ties this road to the keywords router.
  EXPECT_THAT(p.out(), HasSubstr("road: fast local, keeps 1 of 3 messages\ncareful\n"));
  EXPECT_THAT(p.out(), HasSubstr("reason: careful: conversation does not fit the local budget without trimming\n"
                                 "  road: remote\n"));

  // The local model's own name goes local whole, whatever the routers say.
  write("local.json", R"({"model":"qwen2-vl-7b-instruct-q4_k_m","messages":[{"role":"user","content":"hi"}]})");
  auto local = run(kProgram, {"--config", "small.yaml", "--explain", "local.json"});
  ASSERT_EQ(local.finish(kTimeout), 0) << local.err();
  EXPECT_THAT(local.out(), HasSubstr("road: local (names the local model), keeps 1 of 1 messages\n"));
}

// A Responses body is read as the chat request it becomes; one that needs the
// provider's stored state is never local, whatever the routers say, and is
// refused when it names the local model.
TEST_F(Explain, ReadsResponsesBodiesAndSaysWhichCanNeverGoLocal) {
  test::ClosedPort taken;
  write("wardline.yaml", "server: {bind: \"" + taken.address() + "\"}\nllm: {endpoint: \"" +
                             taken.url("/v1/chat/completions") + "\"}\nrouting: {classifier: careful}\n");
  // The instructions become one chat message and the input item another, hence the 2 messages
  // expected below.
  write("items.json", R"({"model":"gpt-4o","instructions":"Be brief.","input":[{"role":"user","content":)"
                      R"([{"type":"input_text","text":"how do i list hidden files"}]}]})");
  auto local = run(kProgram, {"--explain", "items.json"});
  ASSERT_EQ(local.finish(kTimeout), 0) << local.err();
  EXPECT_THAT(local.out(), StartsWith("Responses request, read as 2 chat messages\nkeywords\n"));
  EXPECT_THAT(local.out(), HasSubstr("  road: remote, forwarded as sent\ncareful (routing.classifier)\n"));
  EXPECT_THAT(local.out(), HasSubstr("reason: careful: shell how-to question\n"
                                     "  road: fast local, keeps 2 of 2 messages, answered as a Response\n"));

  write("stored.json", R"({"model":"gpt-4o","input":"how do i list hidden files","previous_response_id":"resp_1"})");
  auto stored = run(kProgram, {"--explain", "stored.json"});
  ASSERT_EQ(stored.finish(kTimeout), 0) << stored.err();
  EXPECT_THAT(stored.out(), StartsWith("Responses request, read as 1 chat messages\n  never local: "
                                       "previous_response_id (the conversation is stored with the provider)\n"));
  // The router's verdict is printed unchanged and the road alone is overridden: the same question
  // went fast local above.
  EXPECT_THAT(stored.out(), HasSubstr("reason: careful: shell how-to question\n"
                                      "  road: remote, forwarded as sent (never local)\n"));

  write("named.json", R"({"model":"qwen2-vl-7b-instruct-q4_k_m","input":"how do i list hidden files",)"
                      R"("previous_response_id":"resp_1"})");
  auto named = run(kProgram, {"--explain", "named.json"});
  // Explaining a request that would be refused still succeeds, so the 400 shows in the text and
  // not in the exit status.
  ASSERT_EQ(named.finish(kTimeout), 0) << named.err();
  EXPECT_THAT(named.out(), HasSubstr("  road: refused with 400 (names the local model, never sent remote)\n"));
  EXPECT_THAT(named.out(), Not(HasSubstr("forwarded")));
}

TEST_F(Explain, BodiesThatDoNotDecodeAndMissingFilesFail) {
  // An empty mapping is a valid configuration, so it is the body that fails in the next run.
  write("wardline.yaml", "{}\n");
  write("bad.json", R"({"model":1,"messages":[]})");
  auto bad = run(kProgram, {"--explain", "bad.json"});
  EXPECT_EQ(bad.finish(kTimeout), 1);
  EXPECT_THAT(bad.out(), IsEmpty());
  // Column 10 is the digit: the brace is column 1, "model" with its quotes takes 2 to 8, and the
  // colon is 9.
  EXPECT_EQ(bad.err(),
            "Error: the request body does not decode: model: invalid type: integer `1`, expected a string at line 1 "
            "column 10\n");

  auto missing = run(kProgram, {"--explain", "absent.json"});
  EXPECT_EQ(missing.finish(kTimeout), 1);
  EXPECT_EQ(missing.err(), "Error: cannot read \"absent.json\"\n");

  // A broken configuration fails as at start-up.
  write("wardline.yaml", "routing: {classifier: smart}\n");
  // The body is a good one, so the failure comes from the configuration.
  write("body.json", kQuestion);
  auto broken = run(kProgram, {"--explain", "body.json"});
  EXPECT_EQ(broken.finish(kTimeout), 1);
  EXPECT_THAT(broken.err(), HasSubstr("routing.classifier must be 'keywords' or 'careful'"));
}

}  // namespace
}  // namespace wardline
