// --check asks the local model server what it is: found at the usual
// addresses with `llm.endpoint: auto`, asked at its own otherwise.
#include "main/check.hpp"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/closed_port.hpp"
#include "support/fake_peer.hpp"

namespace wardline::app {
namespace {

using test::ScriptedResponse;
using ::testing::HasSubstr;

// llama.cpp's llama-server: its models list and its /props.
void serve_llama_cpp(test::FakePeer& peer) {
  peer.set_handler([](const test::RecordedRequest& request) {
    if (request.target == "/v1/models") {
      return ScriptedResponse::json(200, R"({"object":"list","data":[{"id":"qwen.gguf","object":"model",)"
                                         R"("owned_by":"llamacpp","meta":{"n_ctx_train":32768}}]})");
    }
    if (request.target == "/props") {
      return ScriptedResponse::json(200, R"({"default_generation_settings":{"n_ctx":4096},"total_slots":1})");
    }
    return ScriptedResponse::json(404, R"({"error":{"code":404,"message":"File Not Found"}})");
  });
}

std::string checked(const config::Config& config) {
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(check(config, "site.yaml", out, err), 0) << err.str();
  return out.str();
}

TEST(Check, TellsTheLocalServerFoundOrWhyNone) {
  test::FakePeer llama;
  serve_llama_cpp(llama);
  test::ClosedPort closed;

  config::Config automatic;
  automatic.llm.endpoint = "auto";
  automatic.llm.model = "auto";
  automatic.llm.auto_addresses = {closed.url(""), llama.base_url()};
  const auto found = checked(automatic);
  EXPECT_THAT(found, HasSubstr("Local model: auto at auto\n"));
  EXPECT_THAT(found, HasSubstr("Local server: found llama.cpp at " + llama.url("/v1/chat/completions") +
                               ", model qwen.gguf, context window 4096 (llama.cpp /props)\n"));

  automatic.llm.auto_addresses = {closed.url("")};
  EXPECT_THAT(checked(automatic), HasSubstr("Local server: not found at the usual addresses (" + closed.url("") +
                                            "): requests go remote until one answers\n"));

  config::Config fixed;
  fixed.llm.endpoint = llama.url("/v1/chat/completions");
  fixed.llm.model = "mine";
  fixed.llm.max_context = 2048;
  EXPECT_THAT(checked(fixed), HasSubstr("Local model: mine at " + llama.url("/v1/chat/completions") +
                                        "\nLocal server: llama.cpp, model mine, context window 2048 "
                                        "(llm.max_context)\n"));
  fixed.llm.endpoint = closed.url("/v1/chat/completions");
  EXPECT_THAT(checked(fixed), HasSubstr("Local server: not reachable now ("));
}

}  // namespace
}  // namespace wardline::app
