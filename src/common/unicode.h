#ifndef VANTOREL_COMMON_UNICODE_H_
#define VANTOREL_COMMON_UNICODE_H_

// Unicode services: UTF-8 validation and decoding, White_Space, simple
// lower-case mapping.

#include <cstddef>
#include <string>
#include <string_view>

namespace vantorel::unicode {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at s[i]; `size` receives its byte length. An invalid
// or truncated sequence (overlong forms and surrogates included) decodes as
// kReplacement with size 1; i at or past the end gives kReplacement, size 0.
char32_t Decode(std::string_view s, size_t i, size_t* size);

// Whether `s` is entirely valid UTF-8 (no surrogates, no overlongs).
bool ValidUtf8(std::string_view s);

// Whether `c` has the Unicode White_Space property.
bool IsSpace(char32_t c);

// `s` without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

// Appends the UTF-8 form of `c`.
void AppendUtf8(std::string& out, char32_t c);

// Every code point replaced by its simple lower-case mapping, one code point
// at a time; an invalid UTF-8 byte becomes U+FFFD.
std::string ToLower(std::string_view s);

}  // namespace vantorel::unicode

#endif  // VANTOREL_COMMON_UNICODE_H_
