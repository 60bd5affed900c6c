/*
 * Pins down how YAML text becomes a Config: the defaults, the accepted scalar forms, anchors and
 * merge keys, and the wording, path and position of each error. map_ok uses detail::map_yaml,
 * which only maps, so a value that validation refuses can still be inspected; Config::from_yaml
 * maps and then validates. Most tests are tables whose cases carry a YAML text and either a check
 * to run on the result or a part of the expected message. Two tests near the end feed very deep or
 * self-multiplying documents, which have to end in an ordinary parse error.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "config/config.hpp"
#include "config/yaml_mapping.hpp"

namespace wardline::config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

Config map_ok(std::string_view yaml) {
  auto config = detail::map_yaml(yaml);
  // The expectation records a failure but does not stop, so the default Config returned below lets
  // the caller's checks run on without touching a value that is not there.
  EXPECT_TRUE(config.has_value()) << config.error().debug();
  return config.value_or(Config{});
}

// The bundled file holds every default but the router choice and the local
// server: it runs the careful router with the intents it sends local, and
// finds the local server and its model.
TEST(Mapping, BundledFileHoldsEveryDefaultButTheRouterAndTheLocalServer) {
  // The macro must expand to a string literal, because it is joined with the next one at compile
  // time.
  std::ifstream file(WARDLINE_SOURCE_DIR "/config/default.yaml");
  std::stringstream text;
  text << file.rdbuf();
  // A file that could not be opened leaves the text empty, and this line tells that apart from a
  // mapping error.
  ASSERT_FALSE(text.str().empty());
  auto config = Config::from_yaml(text.str());
  ASSERT_TRUE(config.has_value()) << config.error().debug();
  EXPECT_EQ(config->routing.classifier, "careful");
  EXPECT_THAT(config->routing.fast_local_intents,
              ElementsAre("SHELL", "META", "SIMPLE_CODE", "GENERAL", "HOUSEKEEPING"));
  EXPECT_EQ(config->llm.endpoint, "auto");
  EXPECT_EQ(config->llm.model, "auto");
  // The expected value is a default Config with just the four differing fields copied over. Since
  // the whole structs are compared, any other key in the bundled file that drifts from its default
  // in the code fails here, and so does a default changed without the file.
  Config want;
  want.routing.classifier = config->routing.classifier;
  want.routing.fast_local_intents = config->routing.fast_local_intents;
  want.llm.endpoint = config->llm.endpoint;
  want.llm.model = config->llm.model;
  EXPECT_EQ(*config, want);
  EXPECT_EQ(Config{}.routing.classifier, "keywords");
  // A file without the keys keeps the fixed server of old.
  EXPECT_EQ(Config{}.llm.endpoint, "http://127.0.0.1:8081/v1/chat/completions");
}

TEST(Mapping, DefaultsOfAnAbsentKeyStandAlone) {
  struct Case {
    std::string_view name;
    std::string_view yaml;
    // Each case brings its own check, so it can look at the one field it is about or compare a
    // whole section.
    std::function<void(const Config&)> check;
  };
  const Case cases[] = {
      {"empty mapping gives every default", "{}", [](const Config& c) { EXPECT_EQ(c, Config{}); }},
      {"server with only bind", "server:\n  bind: 0.0.0.0:9000\n",
       [](const Config& c) {
         // Naming one key of a section leaves its other fields at their defaults, which comparing
         // the whole struct proves.
         ServerConfig want;
         want.bind = "0.0.0.0:9000";
         EXPECT_EQ(c.server, want);
       }},
      {"allowed hosts as listed", "server:\n  allowed_hosts: [wardline.lan, '192.168.1.20:8080', '*']\n",
       [](const Config& c) {
         EXPECT_THAT(c.server.allowed_hosts, ElementsAre("wardline.lan", "192.168.1.20:8080", "*"));
         EXPECT_THAT(c.server.allowed_origins, IsEmpty());
       }},
      {"absent tool_execution asks confirmation for rm", "server: {}\n",
       [](const Config& c) { EXPECT_THAT(c.tool_execution.require_confirmation_for, ElementsAre("rm")); }},
      {"present tool_execution without the key asks for nothing", "tool_execution:\n  enabled: false\n",
       [](const Config& c) {
         // The default of the section and that of the Config differ here. A ToolExecutionConfig
         // alone has an empty confirmation list, while a Config without the section asks for rm.
         // Writing the section at all, even just to set enabled, therefore drops rm from the list.
         ToolExecutionConfig want;
         want.enabled = false;
         EXPECT_EQ(c.tool_execution, want);
         EXPECT_THAT(c.tool_execution.require_confirmation_for, IsEmpty());
       }},
      {"empty upstreams list equals no key", "upstreams: []\n", [](const Config& c) { EXPECT_EQ(c, Config{}); }},
      {"misspelt key keeps the default", "routing:\n  confidence_treshold: 0.1\n",
       [](const Config& c) { EXPECT_EQ(c.routing.confidence_threshold, 0.8F); }},
      {"unknown keys ignored at every level",
       "extra: 1\nServer: {bind: x}\nserver: {BIND: y, nested: {deep: [1]}}\n"
       "upstreams: [{name: a, url: u, color: red}]\n",
       [](const Config& c) {
         // Key names are case-sensitive, so "Server" and "BIND" count as unknown keys and the
         // default address stays.
         EXPECT_EQ(c.server.bind, default_bind());
         // The size is asserted before the index is used, as reading the first element of an empty
         // list would be undefined.
         ASSERT_EQ(c.upstreams.size(), 1U);
         EXPECT_EQ(c.upstreams[0].name, "a");
       }},
      {"router choice and local tools", "routing: {classifier: careful}\nllm: {supports_tools: true}\n",
       [](const Config& c) {
         EXPECT_EQ(c.routing.classifier, "careful");
         EXPECT_TRUE(c.llm.supports_tools);
       }},
      {"integer accepted for a float", "routing:\n  confidence_threshold: 1\n",
       [](const Config& c) { EXPECT_EQ(c.routing.confidence_threshold, 1.0F); }},
      {"special floats", "llm: {temperature: .nan, top_p: -.inf, repeat_penalty: 0x10}\n",
       [](const Config& c) {
         // NaN is not equal even to itself, so an equality check could not pass here.
         EXPECT_TRUE(std::isnan(c.llm.temperature));
         EXPECT_EQ(c.llm.top_p, -INFINITY);
         EXPECT_EQ(c.llm.repeat_penalty, 16.0F);
       }},
      {"integer forms and widths",
       "server: {upstream_timeout_secs: 18446744073709551615}\nllm: {top_k: 0x20, max_context: 0o17}\n"
       "image_pipeline: {jpeg_quality: 255}\n",
       [](const Config& c) {
         // This is the largest 64-bit unsigned value, and 255 below is the largest that fits in 8
         // bits. The hexadecimal 0x20 gives 32, and the octal 0o17 gives 8 + 7 = 15.
         EXPECT_EQ(c.server.upstream_timeout_secs, 18446744073709551615ULL);
         EXPECT_EQ(c.llm.top_k, 32U);
         EXPECT_EQ(c.llm.max_context, 15U);
         EXPECT_EQ(c.image_pipeline.jpeg_quality, 255);
       }},
      {"booleans of the core schema", "cache: {enabled: False, image_hash_cache: TRUE}\n",
       [](const Config& c) {
         // Differently cased spellings of true and false count as booleans, whereas "yes" is
         // refused as a text in the error table below.
         EXPECT_FALSE(c.cache.enabled);
         EXPECT_TRUE(c.cache.image_hash_cache);
       }},
      {"any scalar is a text", "llm: {model: 123}\ncache: {cache_dir: true}\n",
       [](const Config& c) {
         // The type of the field decides: 123 and true are kept as written when a text is wanted.
         // The reverse does not hold, as a quoted "120" is no number.
         EXPECT_EQ(c.llm.model, "123");
         EXPECT_EQ(c.cache.cache_dir, "true");
       }},
      {"quoted key matches", "server:\n  \"bind\": 1.2.3.4:1\n",
       [](const Config& c) { EXPECT_EQ(c.server.bind, "1.2.3.4:1"); }},
      {"null optional text is absent, empty text is present",
       "logging: {file: ~}\nupstreams:\n  - {name: a, url: u, api_key: null, user_agent: ''}\n",
       [](const Config& c) {
         // A null leaves an optional text unset, whereas '' sets it to an empty string. Code that
         // reads these fields can therefore tell "not given" from "given as empty".
         EXPECT_EQ(c.logging.file, std::nullopt);
         EXPECT_EQ(c.upstreams[0].api_key, std::nullopt);
         EXPECT_EQ(c.upstreams[0].user_agent, std::optional<std::string>(""));
       }},
      {"anchors and aliases",
       "routing:\n  fast_local_intents: &fast [SHELL, DEBUG]\n"
       "upstreams:\n  - {name: a, url: &u https://x/v1, models: *fast}\n  - {name: b, url: *u}\n",
       [](const Config& c) {
         // The alias stands for the whole anchored list, and *u in the second entry does the same
         // for a single text.
         EXPECT_THAT(c.upstreams[0].models, ElementsAre("SHELL", "DEBUG"));
         EXPECT_EQ(c.upstreams[1].url, "https://x/v1");
       }},
      {"merge key with override",
       "base: &base {url: https://base/v1, api_key: k, models: [m1]}\n"
       "upstreams:\n  - <<: *base\n    name: one\n    models: [m2]\n",
       [](const Config& c) {
         ASSERT_EQ(c.upstreams.size(), 1U);
         EXPECT_EQ(c.upstreams[0].url, "https://base/v1");
         EXPECT_EQ(c.upstreams[0].api_key, std::optional<std::string>("k"));
         // A key written in the entry itself beats the merged one, and lists are replaced, not
         // joined: models is m2 alone, without m1 from the base.
         EXPECT_THAT(c.upstreams[0].models, ElementsAre("m2"));
       }},
      {"merge sequence: earlier source wins, nested merges resolve",
       "a: &a {bind: from-a}\nb: &b {bind: from-b, upstream_url: from-b}\nc: &c {<<: *b, sanitize_tools: true}\n"
       "server:\n  <<: [*a, *c]\n",
       [](const Config& c) {
         // The list is searched in order. bind is found in a, listed first, which hides the one
         // that c takes from b. upstream_url is not in a, so it comes through c from b, and
         // sanitize_tools comes from c itself.
         EXPECT_EQ(c.server.bind, "from-a");
         EXPECT_EQ(c.server.upstream_url, "from-b");
         EXPECT_TRUE(c.server.sanitize_tools);
       }},
      {"merge at the top level", "defaults: &d {llm: {model: m}}\n<<: *d\n",
       [](const Config& c) { EXPECT_EQ(c.llm.model, "m"); }},
      {"a document marker and a byte order mark", "\xEF\xBB\xBF---\nserver: {bind: b}\n",
       [](const Config& c) { EXPECT_EQ(c.server.bind, "b"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(map_ok(c.yaml));
  }
}

// Shows the two stages apart: 0 fits the 8-bit field, so mapping accepts it, and only the range
// check in from_yaml refuses it.
TEST(Mapping, JpegQualityZeroMapsButFailsValidation) {
  EXPECT_EQ(map_ok("image_pipeline: {jpeg_quality: 0}").image_pipeline.jpeg_quality, 0);
  auto config = Config::from_yaml("image_pipeline: {jpeg_quality: 0}");
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().kind, ConfigError::Kind::Validation);
}

TEST(Mapping, RejectsBrokenDocumentsWithPathTypeAndPosition) {
  struct Case {
    std::string_view name;
    std::string_view yaml;
    // Where a case names a position, lines and columns count from 1. A duplicate is reported at
    // the second key, and a wrong value at the value itself and not at its key.
    std::string_view want;  // part of the message
  };
  // The broken documents run from wrong keys over wrong types to bad syntax. A plain and a quoted
  // spelling of one key count as duplicates, and a list element is named by its index from 0, as
  // in upstreams[0]. For a number the message tells a wrong type, such as a text, from a value of
  // the right type that does not fit: 300 is an integer but exceeds the 255 of a u8. The last case
  // checks that a long text is echoed only in part.
  const Case cases[] = {
      {"duplicate section", "server: {}\nserver: {}\n", "duplicate field `server` at line 2 column 1"},
      {"duplicate key in a section", "server:\n  bind: a\n  bind: b\n",
       "server: duplicate field `bind` at line 3 column 3"},
      {"duplicate key spelt once quoted", "server:\n  bind: a\n  \"bind\": b\n", "duplicate field `bind`"},
      {"duplicate key in an upstream entry", "upstreams:\n  - {name: a, url: u, name: b}\n",
       "upstreams[0]: duplicate field `name`"},
      {"duplicate key inside a merged mapping", "x: &x {bind: a, bind: b}\nserver: {<<: *x}\n",
       "duplicate field `bind`"},
      {"missing url", "upstreams:\n  - name: a\n", "upstreams[0]: missing field `url` at line 2 column 5"},
      {"missing name", "upstreams:\n  - {url: u}\n  - {url: v}\n", "upstreams[0]: missing field `name`"},
      {"u8 too large", "image_pipeline:\n  jpeg_quality: 300\n",
       "image_pipeline.jpeg_quality: invalid value: integer `300`, expected u8 at line 2 column 17"},
      {"negative unsigned", "image_pipeline: {jpeg_quality: -1}", "invalid value: integer `-1`, expected u8"},
      {"u32 too large", "llm: {top_k: 4294967296}", "llm.top_k: invalid value: integer `4294967296`, expected u32"},
      {"huge number", "server: {upstream_timeout_secs: 99999999999999999999999999999999}",
       "invalid value: integer `99999999999999999999999999999999`, expected u64"},
      {"text for a number", "server: {upstream_timeout_secs: abc}",
       "server.upstream_timeout_secs: invalid type: string \"abc\", expected u64"},
      {"quoted number for a number", "server: {upstream_timeout_secs: \"120\"}",
       "invalid type: string \"120\", expected u64"},
      {"float for an integer", "llm: {max_context: 1.5}", "invalid type: floating point `1.5`, expected u64"},
      {"null for an integer", "llm: {max_context: ~}", "invalid type: null, expected u64"},
      {"float out of range", "llm: {temperature: 1e300}", "llm.temperature: invalid value: number `1e300`"},
      {"text for a float", "routing: {confidence_threshold: high}", "invalid type: string \"high\", expected f32"},
      {"yes is no boolean", "cache: {enabled: yes}", "cache.enabled: invalid type: string \"yes\", expected a boolean"},
      {"number for a boolean", "cache: {enabled: 1}", "invalid type: integer `1`, expected a boolean"},
      {"scalar for a list", "routing: {fast_local_intents: SHELL}",
       "routing.fast_local_intents: invalid type: string \"SHELL\", expected a sequence"},
      {"null for a list", "routing:\n  fast_local_intents:\n", "invalid type: null, expected a sequence at line 2"},
      {"map in a list", "tool_execution: {allowed_commands: [ls, {a: 1}]}",
       "tool_execution.allowed_commands[1]: invalid type: map, expected a string"},
      {"list for a text", "server: {bind: [a]}", "server.bind: invalid type: sequence, expected a string"},
      {"null for a required text", "upstreams: [{name: ~, url: u}]",
       "upstreams[0].name: invalid type: null, expected a string"},
      {"scalar for a section", "server: 5", "server: invalid type: integer `5`, expected struct ServerConfig"},
      {"null section", "logging:\n", "logging: invalid type: null, expected struct LoggingConfig"},
      {"upstreams not a list", "upstreams: {name: a}", "upstreams: invalid type: map, expected a sequence"},
      {"upstream entry not a map", "upstreams: [x]", "upstreams[0]: invalid type: string \"x\", expected struct"},
      {"top level a list", "- a\n- b\n", "invalid type: sequence, expected struct Config"},
      {"top level a scalar", "hello", "invalid type: string \"hello\", expected struct Config"},
      {"empty document", "", "empty document"},
      {"only a comment", "# nothing here\n", "empty document"},
      {"two documents", "server: {}\n---\nllm: {}\n", "more than one document"},
      {"syntax error", "server: [a, b\n", "at line"},
      {"stray comma before the document", ",a: 1\n", "document"},
      {"tab indentation", "server:\n\tbind: x\n", "at line"},
      {"merge of a scalar", "server: {<<: 5}", "invalid type: integer `5`, expected a mapping to merge"},
      {"merge that contains itself", "server: &s {<<: *s}", "merge key"},
      {"long text echoed cut short",
       "server: {upstream_timeout_secs: "
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa}",
       "aaaa...\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = Config::from_yaml(c.yaml);
    ASSERT_FALSE(config.has_value());
    // Each of these has to fail while parsing; a validation error would mean that the broken text
    // had been mapped.
    EXPECT_EQ(config.error().kind, ConfigError::Kind::Parse) << config.error().debug();
    EXPECT_THAT(config.error().display(), HasSubstr(c.want));
    EXPECT_THAT(config.error().display(), ::testing::StartsWith("Failed to parse configuration: "));
  }
}

TEST(Mapping, DeepNestingIsAnErrorNotACrash) {
  // The openings stand for nested lists, nested mappings and block entries. The first two are
  // never closed, so an error is due in any case; what counts is that the call returns one and
  // does not run out of stack on 100000 levels.
  for (const std::string open : {"[", "{a: ", "- "}) {
    SCOPED_TRACE(open);
    std::string yaml = "server: ";
    for (int i = 0; i < 100'000; ++i) {
      yaml += open;
    }
    auto config = Config::from_yaml(yaml);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().kind, ConfigError::Kind::Parse);
  }
}

TEST(Mapping, ExplodingMergesAreBounded) {
  // Level i merges level i-1 twice: 2^levels expansions if unbounded.
  const auto chain = [](int levels) {
    std::string yaml = "l0: &l0 {bind: x}\n";
    for (int i = 1; i <= levels; ++i) {
      const std::string prev = "*l" + std::to_string(i - 1);
      yaml += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " {<<: [" + prev + ", " + prev + "]}\n";
    }
    return yaml + "server: {<<: *l" + std::to_string(levels) + "}\n";
  };
  struct Case {
    int levels;
    std::string_view want;
  };
  // 8 levels make 2^8 = 256 copies, which is within the bound and must still work. 30 levels would
  // make about a billion, so the limit on entries stops them. At 40 the limit on nesting answers
  // instead, so the two limits are told apart by their messages.
  const Case cases[] = {
      {8, ""}, {30, "merge keys expand to too many entries"}, {40, "merge keys are nested too deeply"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.levels);
    auto config = Config::from_yaml(chain(c.levels));
    // An empty message marks the case that is expected to load.
    if (c.want.empty()) {
      ASSERT_TRUE(config.has_value()) << config.error().debug();
      EXPECT_EQ(config->server.bind, "x");
      continue;
    }
    ASSERT_FALSE(config.has_value());
    EXPECT_THAT(config.error().display(), HasSubstr(c.want));
  }
}

TEST(Mapping, ParseErrorDebugFormCarriesMessageAndPosition) {
  auto config = Config::from_yaml("server:\n  bind: a\n  bind: b\n");
  ASSERT_FALSE(config.has_value());
  // The debug form keeps line and column as separate fields, while the display form adds them to
  // the sentence. Both place the error at the second bind: third line, third column, after two
  // spaces.
  EXPECT_EQ(config.error().debug(), "Parse(Error(\"server: duplicate field `bind`\", line: 3, column: 3))");
  EXPECT_EQ(config.error().display(),
            "Failed to parse configuration: server: duplicate field `bind` at line 3 column 3");
}

}  // namespace
}  // namespace wardline::config
