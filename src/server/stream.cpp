/*
 * Answers a streaming chat request, first choosing between the local model and a remote upstream.
 * A request that the classifier judges fit for the local model is trimmed and renamed, while its
 * original messages are set aside. The encoded request is then posted, and the answer's body is
 * wrapped in a tap stream that shares the statistics and carries a note tied to the recorded
 * decision. A local 400 that speaks of an overflow is retried once on the remote road with the
 * original messages. The order matters: the originals must be saved before any rewrite, and the
 * outgoing body is encoded after the last change.
 */
#include <algorithm>
#include <mutex>
#include <string_view>

#include <boost/asio/this_coro.hpp>

#include "intent/fast_classifier.hpp"
#include "log/log.hpp"
#include "server/chat.hpp"
#include "server/probe.hpp"
#include "server/road_support.hpp"
#include "server/sse_tap.hpp"
#include "types/chat_codec.hpp"

namespace wardline::server {
namespace asio = boost::asio;
using log::kServer;

namespace {

bool is_success(unsigned status) { return status >= 200 && status <= 299; }

// Body text of an error answer; a failed read counts as empty.
asio::awaitable<std::string> read_error_body(client::ClientResponse& response) {
  auto body = co_await response.body->read_all();
  co_return body ? std::move(*body) : std::string();
}

// Invalid UTF-8 sequences become U+FFFD, as a lossy decode does.
std::string utf8_lossy(std::string_view bytes) {
  // Each pass consumes one ASCII byte, one whole valid sequence, or the valid beginning of a
  // broken one, which becomes a single U+FFFD. For example, E2 82 41 stops at 41 with `good` at 2,
  // so one replacement character is written and the next pass reads 'A'.
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t len = 0;
    std::uint32_t min = 0;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // Bytes 80 to C1 and F5 to FF match no branch and leave `len` at 0, since no valid sequence
    // starts with them.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, min = 0x10000;
    }
    std::size_t good = 0;
    if (len != 0) {
      // The shift keeps just the payload bits of the lead byte: 0x1F for two bytes, 0x0F for
      // three, 0x07 for four.
      std::uint32_t cp = c & (0xFF >> (len + 1));
      good = 1;
      while (good < len && i + good < bytes.size()) {
        const auto d = static_cast<unsigned char>(bytes[i + good]);
        if ((d & 0xC0) != 0x80) {
          break;
        }
        cp = (cp << 6) | (d & 0x3F);
        ++good;
        // Reject overlong forms, surrogates and values above U+10FFFF as early as the second byte allows.
        if (good == 2 && ((len == 3 && c == 0xE0 && d < 0xA0) || (len == 3 && c == 0xED && d > 0x9F) ||
                          (len == 4 && c == 0xF0 && d < 0x90) || (len == 4 && c == 0xF4 && d > 0x8F))) {
          // The second byte is given back so that it is judged again by itself. ED A0 80, an
          // encoded surrogate, therefore yields three replacement characters.
          --good;
          break;
        }
      }
      if (good == len && cp >= min) {
        out.append(bytes.substr(i, len));
        i += len;
        continue;
      }
    }
    out += "\xEF\xBF\xBD";
    // `good` is 0 for a byte that cannot lead a sequence; stepping by at least 1 keeps the loop
    // moving.
    i += good == 0 ? 1 : good;
  }
  return out;
}

// The answer's content type for a non-2xx answer, which is no event stream.
std::string answer_content_type(const client::ClientResponse& answer) {
  auto type = answer.header("content-type");
  return type ? std::move(*type) : std::string("application/json");
}

// A streamed answer: the upstream's chunks through the tap. A 2xx answer is an
// event stream; any other carries the upstream's own content type.
http::Response event_stream(client::ClientResponse& answer, std::shared_ptr<LockedStats> stats, std::string model,
                            bool local, bool hide_usage_event, StreamNote note) {
  http::Response response;
  response.status = answer.status;
  if (is_success(answer.status)) {
    response.headers.add("content-type", "text/event-stream");
    response.headers.add("cache-control", "no-cache");
    // Asks an nginx proxy in front not to buffer the events, which would delay them.
    response.headers.add("x-accel-buffering", "no");
  } else {
    response.headers.add("content-type", answer_content_type(answer));
  }
  if (!local) {
    copy_answer_headers(answer, response, false);
  }
  // The body moves out of `answer` here, so the caller can't read it afterwards. Hiding the usage
  // event is limited to a 2xx answer, because any other body must reach the client as it came.
  response.stream = std::make_unique<SseTapStream>(std::move(answer.body), std::move(stats), std::move(model), local,
                                                   hide_usage_event && is_success(answer.status), std::move(note));
  return response;
}

// A whole answer to a streaming request (an error read in full).
http::Response whole_answer(const client::ClientResponse& answer, std::string body, bool local) {
  auto response = http::Response::text(answer.status, answer_content_type(answer), std::move(body));
  if (!local) {
    copy_answer_headers(answer, response, false);
  }
  return response;
}

}  // namespace

asio::awaitable<ChatResult> stream_chat_completions(std::shared_ptr<const AppState> state,
                                                    types::ChatCompletionRequest request, ClientHead client) {
  const auto& config = state->config;
  // This name serves the records, the logs and the fallback, while routing below compares
  // request.model as the client sent it.
  const std::string model = modified_model_name(request.model);
  // The messages as received, kept when the local road changes them.
  std::optional<std::vector<types::ChatMessage>> received;
  Decision decision;
  decision.model = model;

  if (!config.routing.fast_local_intents.empty() && request.model != config.llm.model) {
    const auto classification = intent::FastClassifier::classify_fast(request.messages);
    decision.intent = types::intent_name(classification.intent);
    decision.confidence = classification.confidence;
    if (fast_local_eligible(config, request.model, classification)) {
      // Three quarters of the context go to the messages; a max_context of 32768 gives a budget of
      // 24576.
      const std::uint64_t budget = config.llm.max_context * 3 / 4;
      auto kept = truncate_for_local(request.messages, budget);
      const auto name = types::intent_name(classification.intent);
      // With nothing left to send, the request stays unchanged and takes the remote road; the
      // decision still carries the intent and confidence.
      if (kept.empty()) {
        log::info(kServer,
                  "Fast routing: intent={} conf={:.2f} \u2014 all {} messages exceed local budget, falling back to "
                  "remote",
                  name, classification.confidence, request.messages.size());
      } else {
        log::info(kServer, "Fast routing: intent={} conf={:.2f} \u2192 local LLM, messages {}/{}", name,
                  classification.confidence, kept.size(), request.messages.size());
        received = std::exchange(request.messages, std::move(kept));
        request.model = config.llm.model;
        decision.route = Route::FastLocal;
      }
    }
  }
  // Computed after the possible rename, so it covers both a client that named the local model and
  // a request moved there by the classifier.
  const bool local = request.model == config.llm.model;
  if (local && decision.route != Route::FastLocal) {
    decision.route = Route::Local;
  }
  if (local) {
    const bool has_developer = std::any_of(request.messages.begin(), request.messages.end(),
                                           [](const auto& m) { return m.role == types::MessageRole::Developer; });
    // On the fast road `received` already holds the untrimmed messages, and copying now would
    // replace them with the trimmed ones. The copy has to precede developer_as_system, which works
    // on the messages in place.
    if (has_developer && !received) {
      received = request.messages;
    }
    developer_as_system(request.messages);
  }

  {
    // The block ends the lock before the first co_await; a mutex held over a suspension could be
    // released on another thread.
    std::unique_lock lock(state->stats->mutex);
    if (local) {
      state->stats->stats.record_llm_stream(config.llm.model);
    } else {
      state->stats->stats.record_stream(model);
    }
  }
  const auto start = std::chrono::steady_clock::now();

  // Set exactly when the request is not local; the failure path below relies on this when it reads
  // selection->url.
  std::optional<config::UpstreamSelection> selection;
  if (!local) {
    selection = config.resolve_upstream(request.model);
  }
  // The usage report is asked for so the tap can count it; when the client did
  // not ask for it, its event is kept from the client.
  bool added_usage = false;
  if (!request.stream_options) {
    request.stream_options.emplace();
  }
  if (!request.stream_options->include_usage) {
    request.stream_options->include_usage = true;
    added_usage = true;
  }
  auto outgoing = selection ? upstream_request(*selection, client, types::encode_chat_request(request))
                            : local_request(config, types::encode_chat_request(request));
  auto sent = co_await state->http_client.post(std::move(outgoing));
  if (!sent) {
    const auto& failure = sent.error();
    const bool cancelled = co_await is_cancelled();
    // A cancelled call is recorded as 499 and leaves before the failure record, the error log and
    // the probe, as it says nothing about the upstream's health.
    if (cancelled) {
      state->status->record(decision, 499);
      co_return std::unexpected(error::Error::upstream("Failed to call upstream: " + failure.description));
    }
    state->status->record_failure(decision, error::Error::upstream({}).status());
    if (local) {
      log::error(kServer, "Local LLM stream failed (model={} elapsed={:.1f}s connect={} timeout={}): {}", model,
                 elapsed_seconds(start), failure.connect, failure.timeout, error::error_chain(failure));
    } else {
      log::error(kServer,
                 "Stream connect failed (model={} elapsed={:.1f}s body_bytes=~{} connect={} timeout={} body={} "
                 "decode={}): {} | debug: {}",
                 model, elapsed_seconds(start), body_size_estimate(request.messages), failure.connect, failure.timeout,
                 failure.body, failure.decode, error::error_chain(failure), failure.debug());
      probe_upstream(co_await asio::this_coro::executor, probe_target(selection->url));
    }
    co_return std::unexpected(error::Error::upstream("Failed to call upstream: " + failure.description));
  }

  if (sent->status == 400 && local) {
    // The body has to be read in full to tell an overflow from other errors, so it can't be
    // streamed on afterwards and is passed along as a whole answer.
    const std::string body = co_await read_error_body(*sent);
    const std::string text = utf8_lossy(body);
    log::error(kServer, "Local LLM 400 (model={}): {}", model, text);
    // The test is a case-sensitive search: a text with "exceeds the available context size" leads
    // to the fallback, one with "invalid grammar" goes back to the client. The answer and the
    // recorded size use the raw bytes, not the repaired text.
    if (text.find("exceed") == std::string::npos && text.find("context") == std::string::npos) {
      state->status->record(decision, sent->status, body.size());
      co_return whole_answer(*sent, body, true);
    }
    decision.route = Route::FallbackRemote;
    log::error(kServer, "Context overflow \u2014 falling back to remote for model={}", model);

    const auto fallback_selection = config.resolve_upstream(model);
    // On the fast road request.model holds the local model's name by now, so the fallback goes by
    // `model`, taken before the rename.
    request.model = model;
    // Undoes both the trimming and the change of developer messages, so the remote model sees the
    // conversation as the client sent it.
    if (received) {
      request.messages = std::move(*received);
    }
    // Only a label for the log, which names the source of the credentials without showing them.
    std::string_view auth_source = "none";
    if (fallback_selection.api_key) {
      auth_source = "upstream-config";
    } else if (client.authorization) {
      auth_source = "client-passthrough";
    }
    auto fallback = upstream_request(fallback_selection, client, types::encode_chat_request(request));
    log::error(kServer, "Fallback request: url={} model={} auth_source={}", fallback.url, request.model, auth_source);
    auto answer = co_await state->http_client.post(std::move(fallback));
    if (!answer) {
      state->status->record_failure(decision, error::Error::upstream({}).status());
      co_return std::unexpected(error::Error::upstream("Fallback to remote failed: " + answer.error().description));
    }
    if (!is_success(answer->status)) {
      const std::string failed_body = co_await read_error_body(*answer);
      state->status->record(decision, answer->status, failed_body.size());
      log::error(kServer, "Fallback to remote failed: status={} body={}", status_text(answer->status),
                 utf8_lossy(failed_body));
      co_return whole_answer(*answer, failed_body, false);
    }
    log::error(kServer, "Fallback to remote succeeded: status={}", status_text(answer->status));
    // The stream options set for the local attempt were encoded into the fallback too, so
    // `added_usage` still decides whether the usage event is hidden.
    co_return event_stream(*answer, state->stats, model, false, added_usage,
                           {state->status, state->status->record(decision, answer->status), Side::Remote});
  }

  // Such an answer is only logged here; its body still runs through the tap below, under the
  // upstream's own content type.
  if (!is_success(sent->status)) {
    log::error(kServer, "Stream upstream returned non-2xx: {} (model={} local={})", status_text(sent->status), model,
               local);
  }
  co_return event_stream(
      *sent, state->stats, local ? config.llm.model : model, local, added_usage,
      {state->status, state->status->record(decision, sent->status), local ? Side::Llm : Side::Remote});
}

}  // namespace wardline::server
