/*
 * Pins down the plain message types without a server. Header names fold to lower case while values
 * stay as given, a request's path is cut from its target, known statuses have phrases, and a text
 * response fills in its own fields. Each test builds its own objects and shares nothing with the
 * others.
 */
#include <gtest/gtest.h>

#include "http/message.hpp"

namespace wardline::http {
namespace {

TEST(Headers, NamesAreLowerCasedAndLookedUpWithoutRegardToCase) {
  Headers headers;
  headers.add("Content-Type", "Application/JSON");
  headers.add("X-Trace", "1");
  headers.add("x-trace", "2");

  ASSERT_EQ(headers.size(), 3u);
  EXPECT_EQ(headers.fields()[0].name, "content-type");
  EXPECT_EQ(headers.fields()[0].value, "Application/JSON");  // values are kept as given
  EXPECT_EQ(headers.get("CONTENT-type"), "Application/JSON");
  EXPECT_EQ(headers.get("x-TRACE"), "1");  // the first of repeated fields
  EXPECT_FALSE(headers.get("content-length").has_value());

  // set replaces both x-trace fields with one, which takes the count from 3 to 2. The new name is
  // folded like an added one and stands after content-type.
  headers.set("X-TRACE", "3");
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers.get("x-trace"), "3");
  EXPECT_EQ(headers.fields()[1].name, "x-trace");
}

TEST(Request, PathDropsTheQuery) {
  struct Case {
    std::string_view name, target, path;
  };
  // The path ends before the question mark, so a target that begins with one has an empty path.
  const Case cases[] = {
      {"plain", "/v1/models", "/v1/models"},
      {"query", "/stats?x=1&y=2", "/stats"},
      {"empty query", "/health?", "/health"},
      {"question mark only", "?a", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request request;
    request.target = c.target;
    EXPECT_EQ(request.path(), c.path);
  }
}

TEST(ReasonPhrase, StandardPhrasesAndUnknownStatuses) {
  EXPECT_EQ(reason_phrase(200), "OK");
  EXPECT_EQ(reason_phrase(404), "Not Found");
  EXPECT_EQ(reason_phrase(413), "Payload Too Large");
  EXPECT_EQ(reason_phrase(431), "Request Header Fields Too Large");
  EXPECT_EQ(reason_phrase(502), "Bad Gateway");
  // A status without a standard phrase gives an empty string, for 299 as for 0.
  EXPECT_EQ(reason_phrase(299), "");
  EXPECT_EQ(reason_phrase(0), "");
}

TEST(Response, TextSetsStatusTypeAndBody) {
  Response response = Response::text(415, "text/plain; charset=utf-8", "nope");
  EXPECT_EQ(response.status, 415u);
  EXPECT_EQ(response.headers.get("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(response.body, "nope");
  // A null stream marks a response whose content is all in body.
  EXPECT_EQ(response.stream, nullptr);
}

}  // namespace
}  // namespace wardline::http
