/*
 * Checks the readers of the flash and download request bodies against exact outcomes: each body
 * yields either the decoded fields or a rejection whose status and full text, including the line
 * and column of the failure, are asserted. It also pins the fixed rejections for a wrong content
 * type, an oversized body and an unreadable body, and which Content-Type values count as JSON.
 * Finally it checks how an operation's result becomes the API's JSON reply and its HTTP status.
 * Helpers fold each outcome into one string, so every table row is compared with a single
 * EXPECT_EQ.
 */
#include <gtest/gtest.h>

#include <string>

#include "body.hpp"
#include "reply.hpp"

using namespace kalo::updater::server;

namespace {

// SHAPE goes with status 422, for text that is valid JSON but does not fit the payload type.
// SYNTAX goes with 400, for text that is not valid JSON. The error met first decides which one
// applies: ["a",5 is never closed, yet it gets 422 because the integer fails at column 6 before
// the missing bracket is reached.
const std::string SHAPE = "Failed to deserialize the JSON body into the target type: ";
const std::string SYNTAX = "Failed to parse the request body as JSON: ";

// "ok ip|endpoint" or "<status> <text>"
std::string flash_outcome(std::string_view body) {
  // The result holds either the ip and endpoint fields or an error carrying a numeric status and a
  // text, and both branches are flattened into the same string shape.
  auto payload = read_flash_payload(body);
  if (payload) return "ok " + payload->ip + "|" + payload->endpoint;
  return std::to_string(payload.error().status) + " " + payload.error().text;
}

std::string download_outcome(std::string_view body) {
  auto payload = read_download_payload(body);
  if (payload) return "ok " + payload->firmwareUrl;
  return std::to_string(payload.error().status) + " " + payload.error().text;
}

// Puts depth nested empty arrays between ip and endpoint. Depth 2 gives
// {"ip":"a","deep":[[]],"endpoint":"b"}. The prefix up to "deep": is 17 characters, so with depth
// 127 the last '[' sits at column 17 + 127 = 144, which is the column the rejection reports.
std::string nested_member(int depth) {
  return "{\"ip\":\"a\",\"deep\":" + std::string(depth, '[') + std::string(depth, ']') + ",\"endpoint\":\"b\"}";
}

}  // namespace

// The rows fix these rules. Key order does not matter, unknown members are ignored, keys are
// case-sensitive, and a duplicate key is 422. A two-element array fills ip and then endpoint. Text
// after a complete top-level value is ignored, but a third array element is 400 trailing
// characters. Columns count from the character where the failure is noticed, so "{}" reports
// column 2.
TEST(FlashPayload, BodiesGiveTheExactOutcome) {
  struct Case {
    std::string body;
    std::string expected;
  } cases[] = {
      {R"({"ip":"192.168.4.1","endpoint":"/update"})", "ok 192.168.4.1|/update"},
      {R"({"endpoint":"/update","ip":"192.168.4.1"})", "ok 192.168.4.1|/update"},
      {R"({"ip":"192.168.4.1","endpoint":"/update","extra":[1,{"a":null}]})", "ok 192.168.4.1|/update"},
      {R"(["192.168.4.1","/update"])", "ok 192.168.4.1|/update"},
      {R"( {"ip":"","endpoint":" x "} )", "ok | x "},
      {R"({"\u0069p":"a\nb","endpoint":"\/u"})", "ok a\nb|/u"},
      {R"({"ip":"a","endpoint":"b"} this is not JSON {)", "ok a|b"},
      {R"(["a","b"]])", "ok a|b"},
      {"{}", "422 " + SHAPE + "missing field `ip` at line 1 column 2"},
      {R"({"endpoint":"b"})", "422 " + SHAPE + "missing field `ip` at line 1 column 16"},
      {R"({"ip":"a"})", "422 " + SHAPE + "missing field `endpoint` at line 1 column 10"},
      {R"({"IP":"a","endpoint":"b"})", "422 " + SHAPE + "missing field `ip` at line 1 column 25"},
      {R"({"ip":5,"endpoint":"b"})", "422 " + SHAPE + "ip: invalid type: integer `5`, expected a string at line 1 column 7"},
      {R"({"ip":null})", "422 " + SHAPE + "ip: invalid type: null, expected a string at line 1 column 10"},
      {R"({"ip":{},"endpoint":"b"})", "422 " + SHAPE + "ip: invalid type: map, expected a string at line 1 column 7"},
      {"{\n  \"ip\": 5\n}", "422 " + SHAPE + "ip: invalid type: integer `5`, expected a string at line 2 column 9"},
      {R"({"ip":"a","endpoint":"b","ip":"c"})", "422 " + SHAPE + "duplicate field `ip` at line 1 column 29"},
      {R"(["192.168.4.1"])",
       "422 " + SHAPE + "invalid length 1, expected struct FlashPayload with 2 elements at line 1 column 15"},
      {"[]", "422 " + SHAPE + "invalid length 0, expected struct FlashPayload with 2 elements at line 1 column 2"},
      {R"([5,"b"])", "422 " + SHAPE + "[0]: invalid type: integer `5`, expected a string at line 1 column 2"},
      {R"(["a",true])", "422 " + SHAPE + "[1]: invalid type: boolean `true`, expected a string at line 1 column 9"},
      {R"("x")", "422 " + SHAPE + "invalid type: string \"x\", expected struct FlashPayload at line 1 column 3"},
      {"1.5", "422 " + SHAPE + "invalid type: floating point `1.5`, expected struct FlashPayload at line 1 column 3"},
      {"null", "422 " + SHAPE + "invalid type: null, expected struct FlashPayload at line 1 column 4"},
      {R"(["a","b","c"])", "400 " + SYNTAX + "trailing characters at line 1 column 10"},
      {R"(["a","b",])", "400 " + SYNTAX + "trailing comma at line 1 column 10"},
      {"", "400 " + SYNTAX + "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "400 " + SYNTAX + "EOF while parsing a value at line 2 column 1"},
      {"x", "400 " + SYNTAX + "expected value at line 1 column 1"},
      {"nul", "400 " + SYNTAX + "EOF while parsing a value at line 1 column 3"},
      {R"({"ip" "a"})", "400 " + SYNTAX + "expected `:` at line 1 column 7"},
      {R"({"ip":"a" "endpoint":"b"})", "400 " + SYNTAX + "expected `,` or `}` at line 1 column 11"},
      {R"({"ip":"a",})", "400 " + SYNTAX + "trailing comma at line 1 column 11"},
      {R"({5:"a"})", "400 " + SYNTAX + "key must be a string at line 1 column 2"},
      {R"({"ip":"a","endpoint":"b")", "400 " + SYNTAX + "EOF while parsing an object at line 1 column 24"},
      {R"({"ip":"a)", "400 " + SYNTAX + "ip: EOF while parsing a string at line 1 column 8"},
      {R"({"ip":"a\q"})", "400 " + SYNTAX + "ip: invalid escape at line 1 column 10"},
      {"{\"ip\":\"a\x01\"}",
       "400 " + SYNTAX + "ip: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
      {R"({"ip":01})", "400 " + SYNTAX + "ip: invalid number at line 1 column 8"},
      {R"({"x":tru})", "400 " + SYNTAX + "x: expected ident at line 1 column 9"},
      {R"({"x":[1,2})", "400 " + SYNTAX + "x: expected `,` or `]` at line 1 column 10"},
      {R"(["a",5)", "422 " + SHAPE + "[1]: invalid type: integer `5`, expected a string at line 1 column 6"},
      {nested_member(126), "ok a|b"},
      {nested_member(127), "400 " + SYNTAX + "deep: recursion limit exceeded at line 1 column 144"},
  };
  // The body is streamed into the failure message so that a failing row names its input.
  for (const auto& c : cases) EXPECT_EQ(flash_outcome(c.body), c.expected) << c.body;
}

// The download payload has one field, so a one-element array fills it. A second element is a
// syntax error (trailing characters at column 6), not a length error. An empty URL is accepted.
TEST(DownloadPayload, BodiesGiveTheExactOutcome) {
  struct Case {
    std::string body;
    std::string expected;
  } cases[] = {
      {R"({"firmwareUrl":"http://127.0.0.1/fw.bin"})", "ok http://127.0.0.1/fw.bin"},
      {R"({"firmwareUrl":""})", "ok "},
      {R"([""])", "ok "},
      {R"({"firmwareUrl":"a","firmwareUrl":"b"})", "422 " + SHAPE + "duplicate field `firmwareUrl` at line 1 column 32"},
      {R"({"firmwareurl":"x"})", "422 " + SHAPE + "missing field `firmwareUrl` at line 1 column 19"},
      {"[]", "422 " + SHAPE + "invalid length 0, expected struct DownloadPayload with 1 element at line 1 column 2"},
      {R"(["a","b"])", "400 " + SYNTAX + "trailing characters at line 1 column 6"},
      {"5", "422 " + SHAPE + "invalid type: integer `5`, expected struct DownloadPayload at line 1 column 1"},
      {"true", "422 " + SHAPE + "invalid type: boolean `true`, expected struct DownloadPayload at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(download_outcome(c.body), c.expected) << c.body;
}

// Each factory fixes the kind, status and text together. body_unreadable appends its argument
// after the fixed buffering prefix.
TEST(BodyRejection, KindsCarryTheirStatusAndText) {
  struct Case {
    BodyRejection rejection;
    BodyRejection::Kind kind;
    unsigned status;
    std::string text;
  } cases[] = {
      {BodyRejection::wrong_content_type(), BodyRejection::Kind::WrongContentType, 415,
       "Expected request with `Content-Type: application/json`"},
      {BodyRejection::body_too_large(), BodyRejection::Kind::BodyTooLarge, 413,
       "Failed to buffer the request body: length limit exceeded"},
      {BodyRejection::body_unreadable("bad chunk"), BodyRejection::Kind::BodyUnreadable, 400,
       "Failed to buffer the request body: bad chunk"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.rejection.kind, c.kind);
    EXPECT_EQ(c.rejection.status, c.status);
    EXPECT_EQ(c.rejection.text, c.text);
  }
}

// Per the rows, the accepted values are application/json or any application/…+json subtype,
// compared without regard to case, with a trailing space allowed. Every parameter must be
// name=value. A missing header, a bare parameter name, a stray word, a DEL byte and non-ASCII
// bytes are all refused.
TEST(ContentType, OnlyJsonMediaTypesAreAccepted) {
  struct Case {
    std::optional<std::string> value;
    bool accepted;
  } cases[] = {
      {std::nullopt, false},
      {"", false},
      {"text/plain", false},
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"application/json;charset=\"utf-8\"", true},
      {"Application/JSON", true},
      {"application/vnd.example+json", true},
      {"application/problem+JSON", true},
      {"application/json ", true},
      {"text/json", false},
      {"application/jsonx", false},
      {"application/json+xml", false},
      {"application/+json", true},
      {"application/", false},
      {"application", false},
      {"json", false},
      {"application/json; charset", false},
      {"application/json x", false},
      {"application/json\x7f", false},
      {"application/json; name=caf\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    // This view points into c.value, which outlives the call.
    std::optional<std::string_view> value;
    if (c.value) value = *c.value;
    EXPECT_EQ(is_json_content_type(value), c.accepted) << (c.value ? *c.value : "(none)");
  }
}

// A success becomes 200 with status "success" and a failure becomes 500 with "error". In both the
// message comes before the status in the written JSON.
TEST(ApiReply, CarriesTheOperationTextWithStatus) {
  const ApiAnswer success = build_api_reply(kalo::updater::OperationResult(std::string("Download complete.")));
  EXPECT_EQ(success.http_status, 200u);
  EXPECT_EQ(success.reply.to_json(), R"({"message":"Download complete.","status":"success"})");

  const ApiAnswer failure = build_api_reply(kalo::fail("No firmware has been downloaded."));
  EXPECT_EQ(failure.http_status, 500u);
  EXPECT_EQ(failure.reply.to_json(), R"({"message":"No firmware has been downloaded.","status":"error"})");

  const ApiAnswer quoted = build_api_reply(kalo::fail("Device said: HTTP/1.1 500 \"Oops\"\r\n\tcaf\xc3\xa9\x01/x\\"));
  EXPECT_EQ(quoted.reply.to_json(),
            "{\"message\":\"Device said: HTTP/1.1 500 \\\"Oops\\\"\\r\\n\\tcaf\xc3\xa9\\u0001/x\\\\\",\"status\":\"error\"}");
}
