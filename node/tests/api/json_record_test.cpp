/*
 * Feeds tables of JSON text to the parser and a record reader and compares what comes back, mostly
 * by exact error text. A body passes two stages: parse_json reports syntax errors, then
 * kSample.read reports fields that are missing, repeated or of the wrong type. json_body puts a
 * content-type check ahead of both stages and turns a failure into a status with a plain-text
 * body.
 */
#include "api/json_record.hpp"

#include <gtest/gtest.h>

#include "sample_record.hpp"

namespace {
using api_test::kSample;

// The error is compared in full, so a change of wording in the reader breaks the row.
struct Case {
  const char* body;
  const char* error;  // nullptr: read
};

// The rows fix these rules: unknown keys are skipped even when repeated, known keys match by exact
// case, and a known key given twice is an error even if its first value was null. An array is read
// by position and needs all 8 elements; its errors name the index, so 256 in the fourth place is
// reported under "3:".
TEST(JsonRecord, ReaderRules) {
  // Numbers are judged by how they are written too: 1.0 and 1e2 are whole but count as floating
  // point, so round refuses them. 18446744073709551615 is the largest u64 and is read; one more is
  // reported as floating point with its digits kept. 9223372036854775808 still fits a u64, so for
  // the signed score it is an integer out of range.
  const Case cases[] = {
      {R"({"recipient":"a","message":"m"})", nullptr},
      {R"({"message":"m"})", "missing field `recipient`"},
      {R"({})", "missing field `recipient`"},
      {R"({"recipient":"a"})", "missing field `message`"},
      {R"({"recipient":"a","message":"m","message":"n"})", "duplicate field `message`"},
      {R"({"conversation_id":null,"conversation_id":"c","recipient":"a","message":"m"})",
       "duplicate field `conversation_id`"},
      {R"({"x":{"y":[1,{"z":null}]},"x":2,"recipient":"a","message":"m","X":"skip"})", nullptr},
      {R"({"Recipient":"a","message":"m"})", "missing field `recipient`"},
      {R"({"recipient":"a","message":"m","round":256})", "round: invalid value: integer `256`, expected u8"},
      {R"({"recipient":"a","message":"m","round":-1})", "round: invalid value: integer `-1`, expected u8"},
      {R"({"recipient":"a","message":"m","round":1.0})", "round: invalid type: floating point `1.0`, expected u8"},
      {R"({"recipient":"a","message":"m","round":1e2})", "round: invalid type: floating point `1e2`, expected u8"},
      {R"({"recipient":"a","message":"m","round":"1"})", "round: invalid type: string \"1\", expected u8"},
      {R"({"recipient":"a","message":"m","amount":18446744073709551615})", nullptr},
      {R"({"recipient":"a","message":"m","amount":18446744073709551616})",
       "amount: invalid type: floating point `18446744073709551616`, expected u64"},
      {R"({"recipient":"a","message":"m","score":-9223372036854775808})", nullptr},
      {R"({"recipient":"a","message":"m","score":9223372036854775808})",
       "score: invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"recipient":7,"message":"m"})", "recipient: invalid type: integer `7`, expected a string"},
      {R"({"recipient":null,"message":"m"})", "recipient: invalid type: null, expected a string"},
      {R"({"recipient":"a","message":"m","tags":null})", "tags: invalid type: null, expected a sequence"},
      {R"({"recipient":"a","message":"m","tags":["x",1]})", "tags: 1: invalid type: integer `1`, expected a string"},
      {R"({"recipient":"a","message":"m","flag":1})", "flag: invalid type: integer `1`, expected a boolean"},
      {R"(["a",null,null,null,"m",[],false,0])", nullptr},
      {R"(["a",null,null,null,"m",[],false])", "invalid length 7, expected struct SampleRequest with 8 elements"},
      {R"(["a"])", "invalid length 1, expected struct SampleRequest with 8 elements"},
      {R"([])", "invalid length 0, expected struct SampleRequest with 8 elements"},
      {R"(["a",null,null,null,"m",[],false,0,1])", "invalid length 9, expected struct SampleRequest with 8 elements"},
      {R"(["a",null,null,256,"m",[],false,0])", "3: invalid value: integer `256`, expected u8"},
      {R"("text")", "invalid type: string \"text\", expected struct SampleRequest"},
      {R"(null)", "invalid type: null, expected struct SampleRequest"},
  };
  for (const auto& c : cases) {
    auto doc = api::parse_json(c.body);
    ASSERT_TRUE(doc) << c.body << ": " << doc.error().message();
    auto r = kSample.read(*doc);
    if (c.error) {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().message(), c.error) << c.body;
    } else {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a record that was read.
      EXPECT_TRUE(r) << c.body << ": " << r.error().message();
    }
  }
}

// An empty message is a value, not a missing field, so this body is read; conversation_id is
// absent and stays unset.
TEST(JsonRecord, ValuesAndDefaults) {
  auto doc = api::parse_json(R"({"recipient":"r\u00e9\n","message":"","amount":5,"round":0})");
  ASSERT_TRUE(doc);
  auto r = kSample.read(*doc);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->recipient, "r\xc3\xa9\n") << "escapes are decoded";
  EXPECT_EQ(r->amount, 5u);
  EXPECT_EQ(r->round, 0);
  EXPECT_FALSE(r->conversation_id);
  EXPECT_EQ(r->tags, std::vector<std::string>{"default"}) << "absent defaulted field takes its default";
}

TEST(JsonRecord, SyntaxErrors) {
  const char* bad[] = {"", "{", R"({"a":1} x)", R"({"a":1}{})", "[1,]", R"({'a':1})", "nul", R"("\x")",
                       "{\"a\":\"\x01\"}"};
  for (const char* b : bad) EXPECT_FALSE(api::parse_json(b)) << b;
  EXPECT_TRUE(api::parse_json(" {\"a\":1} \n\t"));
  // The 200 brackets are balanced, so the text is well-formed and only the depth limit can refuse
  // it.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  auto r = api::parse_json(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "recursion limit exceeded");
  auto e = api::parse_json("{");
  // The JSON library starts its exception texts with a bracketed tag, which must not reach the
  // caller.
  EXPECT_FALSE(e.error().message().starts_with("[json.exception")) << e.error().message();
}

// Rows with two faults show which check comes first: text/plain with a body that is no JSON
// answers 415, not 400. The media type ignores case and parameters and accepts a +json suffix, but
// application/jsonx is refused.
TEST(JsonRecord, BodyRejectionsInOrder) {
  struct BodyCase {
    std::optional<std::string> content_type;
    std::string body;
    unsigned status;
    // Only the start is compared, so the 400 rows do not fix the detail after the colon.
    std::string text_prefix;
  };
  const BodyCase cases[] = {
      {std::nullopt, R"({"recipient":"a","message":"m"})", 415, "Expected request with `Content-Type: application/json`"},
      {"text/plain", "not even json", 415, "Expected request with `Content-Type: application/json`"},
      {"application/json", "{bad", 400, "Failed to parse the request body as JSON: "},
      {"application/json", "", 400, "Failed to parse the request body as JSON: "},
      {"application/json", R"({"message":"m"})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `recipient`"},
      {"application/json; charset=utf-8", R"({"recipient":"a","message":"m"})", 200, ""},
      {"Application/JSON", R"({"recipient":"a","message":"m"})", 200, ""},
      {"application/problem+json", R"({"recipient":"a","message":"m"})", 200, ""},
      {"application/jsonx", R"({"recipient":"a","message":"m"})", 415, "Expected"},
  };
  for (const auto& c : cases) {
    api::Request req;
    req.method = "POST";
    if (c.content_type) req.headers.push_back({"Content-Type", *c.content_type});
    req.body = c.body;
    auto r = api::json_body(req, kSample);
    // 200 marks a body that was read: json_body then returns the record, and there is no status to
    // compare.
    if (c.status == 200) {
      EXPECT_TRUE(r) << c.body;
      continue;
    }
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().status, c.status) << c.body;
    EXPECT_TRUE(r.error().body.starts_with(c.text_prefix)) << r.error().body;
    EXPECT_TRUE(r.error().content_type.starts_with("text/plain"));
  }
}

}  // namespace
