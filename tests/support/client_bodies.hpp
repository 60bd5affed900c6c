/*
 * Supplies sample chat request bodies and computes the JSON value that each should have once
 * forwarded. The table holds raw text, while the function works on parsed values, so a body has to
 * be parsed before the two are used together. The function takes its value by copy or move and
 * gives back the reduced one, leaving the caller's original as it was unless it was moved in.
 * Nothing here keeps state.
 */
#pragma once

#include <algorithm>
#include <iterator>
#include <string_view>

#include "json/value.hpp"

namespace wardline::test {

// Request bodies as real clients and editor agents send them to the
// chat-completions API: tool loops, parallel calls, developer messages,
// strict and custom tools, caching keys, audio and file parts, structured
// output, stop as text, numbers beyond 64 bits. Every one of them must reach
// the upstream as the same JSON value.
struct ClientBody {
  // A label for telling cases apart in test output; `body` is the JSON text itself. Both are views
  // of string literals, which live as long as the program.
  std::string_view name;
  std::string_view body;
};

// Adjacent raw strings join into one text, so a comma between two JSON members must stand inside
// one of the pieces. The first entry is the one that without_optional_nulls changes: it becomes
// {"model":"m","messages":[{"role":"user","content":"x"}],"user":null}, because "user" is not on
// the list of optional keys.
inline constexpr ClientBody kClientBodies[] = {
    {"nulls on optional keys",
     R"({"model":"m","messages":[{"role":"user","content":"x","name":null,"tool_calls":null}],"temperature":null,)"
     R"("max_tokens":null,"tools":null,"tool_choice":null,"stop":null,"stream_options":null,"user":null})"},
    {"tool-call turn with null content and parallel calls",
     R"({"model":"m","messages":[{"role":"user","content":"weather?"},{"role":"assistant","content":null,)"
     R"("tool_calls":[{"id":"a","type":"function","function":{"name":"w","arguments":"{}"}},)"
     R"({"id":"b","type":"function","function":{"name":"t","arguments":"{\"x\":1}"}}]},)"
     R"({"role":"tool","tool_call_id":"a","content":"sunny"},{"role":"tool","tool_call_id":"b","content":"9"}],)"
     R"("parallel_tool_calls":true})"},
    {"assistant turn without content", R"({"model":"m","messages":[{"role":"assistant","refusal":"no"}]})"},
    {"developer message", R"({"model":"o3","messages":[{"role":"developer","content":"Be terse."},)"
                          R"({"role":"user","content":"hi"}],"reasoning_effort":"low"})"},
    {"strict tools, optional description and parameters",
     R"({"model":"m","messages":[],"tools":[{"type":"function","function":{"name":"a","strict":true,)"
     R"("parameters":{"type":"object","properties":{},"additionalProperties":false,"required":[]}}},)"
     R"({"type":"function","function":{"name":"b","description":"B"}}],"tool_choice":"required"})"},
    {"tools and choices of other types",
     R"({"model":"m","messages":[],"tools":[{"type":"custom","custom":{"name":"grammar","format":{"type":"text"}}}],)"
     R"("tool_choice":{"type":"allowed_tools","allowed_tools":{"mode":"auto","tools":[{"type":"custom",)"
     R"("custom":{"name":"grammar"}}]}}})"},
    {"tool call of another type",
     R"({"model":"m","messages":[{"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"custom",)"
     R"("custom":{"name":"grammar","input":"x"}}]}]})"},
    {"prompt-caching keys in parts",
     R"({"model":"m","messages":[{"role":"system","content":[{"type":"text","text":"long",)"
     R"("cache_control":{"type":"ephemeral"}}]},{"role":"user","content":[{"type":"image_url",)"
     R"("image_url":{"url":"data:image/png;base64,AA","detail":"high","format":"png"},"cache_control":{}}]}]})"},
    {"audio and file parts",
     R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"hear"},)"
     R"({"type":"input_audio","input_audio":{"data":"UklGR","format":"wav"}},)"
     R"({"type":"file","file":{"file_id":"file-1","filename":"a.pdf"}}]}],"modalities":["text","audio"],)"
     R"("audio":{"voice":"alloy","format":"wav"}})"},
    {"stop as a text and as a list", R"({"model":"m","messages":[],"stop":"END","n":2})"},
    {"stop as a list", R"({"model":"m","messages":[],"stop":["a","b"]})"},
    {"structured output",
     R"({"model":"m","messages":[],"response_format":{"type":"json_schema","json_schema":{"name":"r",)"
     R"("strict":true,"schema":{"type":"object","properties":{"n":{"type":"integer"}}}}}})"},
    {"stream options of today", R"({"model":"m","messages":[],"stream_options":{"include_obfuscation":false}})"},
    {"numbers beyond 64 bits", R"({"model":"m","messages":[],"seed":123456789012345678901234567890,)"
                               R"("logit_bias":{"50256":-100,"7":-92233720368547758080}})"},
    {"nested extras in tool calls", R"({"model":"m","messages":[{"role":"assistant","content":"","tool_calls":[)"
                                    R"({"id":"a","type":"function","index":0,"function":{"name":"f",)"
                                    R"("arguments":"{}","x":[1]}}]}],"metadata":{"k":"v"},"store":false})"},
};

// The value a forwarded body must equal: the sent one without the nulls of
// optional keys that wardline names (it leaves absent keys out). Nulls of
// "content" and of keys it does not name are forwarded as they came.
inline json::Value without_optional_nulls(json::Value value) {
  // Keys match by name alone, at any depth and under any parent, so a null "name" inside a nested
  // object goes just as one in a message does. Adding a key here loosens the expectation for every
  // object that uses it.
  static constexpr std::string_view kOptional[] = {
      "temperature", "top_p", "max_tokens", "stream",       "stream_options", "tools",      "tool_choice",
      "stop",        "name",  "tool_calls", "tool_call_id", "description",    "parameters", "detail"};
  // Items are reduced in place and none is removed: a null item stays null and the positions hold.
  if (value.is_array()) {
    for (auto& item : value.as_array()) {
      item = without_optional_nulls(std::move(item));
    }
  } else if (value.is_object()) {
    auto& members = value.as_object();
    // The loop header has no increment because erase() already gives the member after the removed
    // one; stepping again would skip it, or step past the end.
    for (auto it = members.begin(); it != members.end();) {
      // Both conditions count: "stop":"END" stays because it is not null, and "content":null stays
      // because its key is not listed.
      const bool optional = std::find(std::begin(kOptional), std::end(kOptional), it->first) != std::end(kOptional);
      if (optional && it->second.is_null()) {
        it = members.erase(it);
      } else {
        // A kept member may hold nulls further down, as "messages" does in the first body.
        it->second = without_optional_nulls(std::move(it->second));
        ++it;
      }
    }
  }
  // Texts, numbers, booleans and a bare null come here unchanged, which ends the recursion.
  return value;
}

}  // namespace wardline::test
