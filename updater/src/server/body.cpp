/*
 * Checks an API request's Content-Type and turns its JSON body into a download or flash payload,
 * or into a BodyRejection carrying the status and plain text to answer with. is_json_content_type
 * parses the header with parse_media_type and compares type and subtype ignoring letter case. Both
 * payload readers go through read_string_struct, which accepts an object or an array of strings
 * and maps reader errors to rejections: type errors become 422 wrong-shape answers and every other
 * JSON error a 400 malformed-JSON answer, prefixed by the failing member's name or array index
 * when there is one.
 */
#include "body.hpp"

#include <array>
#include <span>
#include <vector>

#include "kalo/support/json.hpp"
#include "kalo/support/ascii.hpp"

namespace kalo::updater::server {

namespace {

// The expected-type wording handed to read_string for every field value.
constexpr std::string_view EXPECTED_FIELD_TYPE = "a string";

// Counts token characters, as is_token_char judges them, from `from` on; 0 means no token starts
// there, which every caller treats as a parse failure.
std::size_t token_length(std::string_view text, std::size_t from) {
  std::size_t i = from;
  while (i < text.size() && is_token_char(text[i])) ++i;
  return i - from;
}

// Advances `i` past spaces and tabs only, the optional whitespace allowed around media-type parts,
// and never past the end.
void skip_blanks(std::string_view text, std::size_t& i) {
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
}

// type "/" subtype *( OWS ";" OWS name "=" ( token / quoted-string ) ) OWS
struct MediaType {
  // Both views point into the text given to parse_media_type, so they are valid only while that
  // text is.
  std::string_view type;
  std::string_view subtype;
};

// One pass with index `i`: blanks, type token, "/", subtype token, then any number of ;name=value
// parameters that are checked but dropped. "application/json; charset=utf-8" gives type
// "application" and subtype "json"; "application /json" and "application/ json" fail, because no
// blanks are skipped around the slash.
std::optional<MediaType> parse_media_type(std::string_view text) {
  std::size_t i = 0;
  skip_blanks(text, i);
  const std::size_t type_length = token_length(text, i);
  if (type_length == 0) return std::nullopt;
  MediaType media{text.substr(i, type_length), {}};
  i += type_length;
  if (i >= text.size() || text[i] != '/') return std::nullopt;
  ++i;
  const std::size_t subtype_length = token_length(text, i);
  if (subtype_length == 0) return std::nullopt;
  media.subtype = text.substr(i, subtype_length);
  i += subtype_length;
  for (;;) {
    skip_blanks(text, i);
    // Blanks after the last part are accepted: reaching the end here ends the parse successfully.
    if (i == text.size()) return media;
    if (text[i] != ';') return std::nullopt;
    ++i;
    skip_blanks(text, i);
    if (i == text.size()) return media;  // a dangling ";" is tolerated, as most peers do
    const std::size_t name_length = token_length(text, i);
    if (name_length == 0) return std::nullopt;
    i += name_length;
    if (i >= text.size() || text[i] != '=') return std::nullopt;
    ++i;
    // A quoted value runs to the next unescaped quote; a backslash skips the character after it,
    // so "a\"b" in quotes is one value.
    if (i < text.size() && text[i] == '"') {
      ++i;
      while (i < text.size() && text[i] != '"') {
        if (text[i] == '\\') ++i;
        ++i;
      }
      // No closing quote was found; a backslash as the last character also lands here, because it
      // pushes `i` past the end.
      if (i >= text.size()) return std::nullopt;
      ++i;
    } else {
      const std::size_t value_length = token_length(text, i);
      if (value_length == 0) return std::nullopt;
      i += value_length;
    }
  }
}

// Puts the location before the error text, so path "firmwareUrl" gives "firmwareUrl: " plus the
// text; an empty path gives the bare text.
std::string description(std::string_view path, const kalo::json::Error& error) {
  std::string text;
  if (!path.empty()) {
    text += path;
    text += ": ";
  }
  text += error.text();
  return text;
}

// Type errors, meaning a value of the wrong JSON kind, map to 422 wrong_shape; every other reader
// error, syntax included, maps to 400 malformed_json.
BodyRejection rejection_for(std::string_view path, const kalo::json::Error& error) {
  if (error.kind == kalo::json::Error::Kind::Type) return BodyRejection::wrong_shape(description(path, error));
  return BodyRejection::malformed_json(description(path, error));
}

// Reads the body as a struct of string fields, in object form (members by
// name, unknown members ignored) or array form (elements in field order).
Result<std::vector<std::string>, BodyRejection> read_string_struct(std::string_view body, std::string_view struct_name,
                                                                  std::span<const std::string_view> fields) {
  using kalo::json::Error;
  kalo::json::Reader reader(body, JSON_NESTING_LIMIT);
  const std::string expected_struct = "struct " + std::string(struct_name);
  // Builds a 422 rejection for checks made here rather than by the reader (duplicate, missing
  // field, short array), using the reader's current position in the error text and marking it as a
  // Type error.
  auto shape_error = [&](std::string message) {
    Error error = reader.error_here(std::move(message));
    error.kind = Error::Kind::Type;
    return BodyRejection::wrong_shape(description({}, error));
  };

  // The opening character of the value chooses object or array form; anything else is rejected at
  // the end of this branch chain.
  const auto first = reader.peek();
  // One slot per field, empty until that field is read; empty slots are how duplicates and missing
  // fields are detected.
  std::vector<std::optional<std::string>> values(fields.size());

  if (first == '{') {
    if (auto s = reader.begin_object(); !s) return Failure{rejection_for({}, s.error())};
    for (;;) {
      auto key = reader.next_key();
      if (!key) return Failure{rejection_for({}, key.error())};
      // An empty key marks the closing brace and ends the member loop.
      if (!key->has_value()) break;
      const std::string& name = **key;
      // index == fields.size() marks a member that is not a field.
      std::size_t index = 0;
      while (index < fields.size() && fields[index] != name) ++index;
      // Only known fields are checked for duplicates, before the colon is read; a repeated unknown
      // member is skipped like any other.
      if (index < fields.size() && values[index]) return Failure{shape_error("duplicate field `" + name + "`")};
      if (auto s = reader.colon(); !s) return Failure{rejection_for({}, s.error())};
      // Unknown members still have their values skipped, so the reader stays positioned at the
      // next key.
      if (index < fields.size()) {
        auto value = reader.read_string(EXPECTED_FIELD_TYPE);
        if (!value) return Failure{rejection_for(name, value.error())};
        values[index] = std::move(value).value();
      } else if (auto s = reader.skip_value(); !s) {
        return Failure{rejection_for(name, s.error())};
      }
    }
    // For FlashPayload, {"ip":"x"} ends here with "missing field `endpoint`".
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!values[i]) return Failure{shape_error("missing field `" + std::string(fields[i]) + "`")};
    }
  } else if (first == '[') {
    if (auto s = reader.begin_array(); !s) return Failure{rejection_for({}, s.error())};
    // Array form reads exactly fields.size() elements, in field order.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      auto more = reader.next_element();
      if (!more) return Failure{rejection_for({}, more.error())};
      if (!*more) {
        return Failure{shape_error("invalid length " + std::to_string(i) + ", expected " + expected_struct + " with " +
                                   std::to_string(fields.size()) + (fields.size() == 1 ? " element" : " elements"))};
      }
      auto value = reader.read_string(EXPECTED_FIELD_TYPE);
      // Element errors are located by index, as "[0]" or "[1]".
      if (!value) return Failure{rejection_for("[" + std::to_string(i) + "]", value.error())};
      values[i] = std::move(value).value();
    }
    if (auto s = reader.finish_array(); !s) return Failure{rejection_for({}, s.error())};
  } else {
    // A bare string, number or other non-container body lands here, with "struct <name>" as the
    // expected kind.
    return Failure{rejection_for({}, reader.unexpected_value(expected_struct))};
  }
  // Whatever follows the top-level value is not read.
  std::vector<std::string> result;
  result.reserve(values.size());
  // Every slot holds a value here, because both branches return on any missing or unread field.
  for (auto& value : values) result.push_back(std::move(*value));
  return result;
}

}  // namespace

// 415, 413 and the two 400 kinds are fixed by kind; 422 is used only for wrong shape.
BodyRejection BodyRejection::wrong_content_type() {
  return {Kind::WrongContentType, 415, std::string(WRONG_CONTENT_TYPE_TEXT)};
}

// The text reads "Failed to buffer the request body: length limit exceeded".
BodyRejection BodyRejection::body_too_large() {
  return {Kind::BodyTooLarge, 413, std::string(BUFFER_FAILED_PREFIX) + std::string(LENGTH_LIMIT_TEXT)};
}

BodyRejection BodyRejection::body_unreadable(std::string_view transport_error) {
  return {Kind::BodyUnreadable, 400, std::string(BUFFER_FAILED_PREFIX) + std::string(transport_error)};
}

BodyRejection BodyRejection::malformed_json(std::string_view text) {
  return {Kind::MalformedJson, 400, std::string(MALFORMED_JSON_PREFIX) + std::string(text)};
}

BodyRejection BodyRejection::wrong_shape(std::string_view text) {
  return {Kind::WrongShape, 422, std::string(WRONG_SHAPE_PREFIX) + std::string(text)};
}

// Any byte other than space, tab or visible ASCII fails at once. Then type must be "application"
// and subtype "json" or end in "+json": "Application/Problem+JSON; charset=utf-8" passes,
// "text/json" and "application/jsonx" do not.
bool is_json_content_type(std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  for (char c : *content_type) {
    const auto u = static_cast<unsigned char>(c);
    if (!(c == ' ' || c == '\t' || (u >= 0x21 && u <= 0x7E))) return false;
  }
  const auto media = parse_media_type(*content_type);
  if (!media) return false;
  return kalo::ascii_iequals(media->type, "application") &&
         (kalo::ascii_iequals(media->subtype, "json") || kalo::ascii_iends_with(media->subtype, "+json"));
}

Result<DownloadPayload, BodyRejection> read_download_payload(std::string_view body) {
  // The field order is also the array-form order, so values[0] is firmwareUrl.
  static constexpr std::array<std::string_view, 1> fields{"firmwareUrl"};
  auto values = read_string_struct(body, "DownloadPayload", fields);
  if (!values) return Failure{std::move(values).error()};
  return DownloadPayload{std::move(values->at(0))};
}

Result<FlashPayload, BodyRejection> read_flash_payload(std::string_view body) {
  // Array form therefore expects ["<ip>", "<endpoint>"] in that order.
  static constexpr std::array<std::string_view, 2> fields{"ip", "endpoint"};
  auto values = read_string_struct(body, "FlashPayload", fields);
  if (!values) return Failure{std::move(values).error()};
  return FlashPayload{std::move(values->at(0)), std::move(values->at(1))};
}

}  // namespace kalo::updater::server
