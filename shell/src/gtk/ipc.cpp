/*
 * Builds the text of IPC answers: the not-found and bad-argument messages, JSON string literals,
 * and the Resolver that hands one answer to its sink. json_string first replaces each byte that
 * starts no valid UTF-8 sequence, so the quoter only ever gets valid UTF-8. All copies of a
 * Resolver share one State, and only the first answer given through any of them reaches the sink.
 */
#include "kalo/shell/ipc.hpp"

#include <cstdint>

#include "kalo/support/json.hpp"

namespace kalo::shell {
namespace {

// Length of the valid UTF-8 sequence at text[i], or 0 when there is none.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  std::uint32_t code = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    code = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    code = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    code = lead & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as invalid.
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  // Rejects overlong forms, code points above the Unicode maximum and surrogates; e.g. the bytes
  // C0 80 decode to 0, below the two-byte least of 0x80, so 0 is returned.
  static constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

std::string valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = utf8_sequence_length(text, i);
    if (length == 0) {
      // Only the one bad byte is replaced; scanning resumes at the next byte, which may start a
      // valid sequence.
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

}  // namespace

std::string command_not_found_text(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

std::string invalid_argument_text(std::string_view command, std::string_view key, std::string_view reason) {
  return "invalid argument `" + std::string(key) + "` of command `" + std::string(command) + "`: " +
         std::string(reason);
}

std::string json_string(std::string_view text) { return kalo::json::quote(valid_utf8(text)); }

Resolver::Resolver(std::shared_ptr<Sink> sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

void Resolver::answer(bool ok, std::string json) const {
  // A Resolver without state answers nothing.
  if (!state_ || state_->done.exchange(true)) return;
  if (state_->sink) state_->sink->answer(ok, std::move(json));
}

}  // namespace kalo::shell
