// Domains to ASCII: UTS #46 ToASCII by ICU with the URL Standard's options:
// non-transitional, CheckBidi and CheckJoiners on; CheckHyphens, STD3 rules and
// DNS lengths off, so what ICU reports against those is not a failure here.
#include <unicode/uidna.h>

#include <cstdint>
#include <string>

#include "kalo/support/utf8.hpp"
#include "url_parts.hpp"

namespace kalo::url::detail {
namespace {

constexpr std::uint32_t OPTIONS = UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE |
                                  UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ;

// Errors of the checks that the Standard turns off.
constexpr std::uint32_t NOT_CHECKED = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                      UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                      UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// Made once and never freed: an ICU mapper is immutable and may be used by any
// number of threads at once.
const UIDNA* mapper() {
  static const UIDNA* const instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const UIDNA* made = uidna_openUTS46(OPTIONS, &status);
    return U_SUCCESS(status) ? made : nullptr;
  }();
  return instance;
}

}  // namespace

Result<std::u32string> domain_to_ascii(std::u32string_view domain) {
  // Forbidden code points are looked for in the result only, never here: one in
  // the input need not outlive the mapping, as "<" followed by U+0338 is
  // normalised into U+226E, an allowed symbol.
  const UIDNA* idna = mapper();
  if (idna == nullptr) return fail("invalid domain name");
  std::string input;
  for (const char32_t c : domain) append_utf8(input, c);

  std::string output(input.size() * 2 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length = uidna_nameToASCII_UTF8(idna, input.data(), static_cast<int32_t>(input.size()),
                                                  output.data(), static_cast<int32_t>(output.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      output.assign(static_cast<std::size_t>(length) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~NOT_CHECKED) != 0) return fail("invalid domain name");
    output.resize(static_cast<std::size_t>(length));
    if (output.empty()) return fail("empty host");
    std::u32string ascii;
    for (const char c : output) ascii += static_cast<unsigned char>(c);
    return ascii;
  }
  return fail("invalid domain name");
}

}  // namespace kalo::url::detail
