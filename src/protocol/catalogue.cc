/*
 * Converts between a line number and the text of an error about that line: AtLine fills a format's
 * "%d", and LineOf takes the number back out only when the text is the format's prefix, a number
 * and its suffix.
 */
#include "protocol/catalogue.h"

#include <charconv>

namespace vantorel::protocol {

std::string AtLine(std::string_view format, int64_t line) {
  std::string text(format);
  text.replace(text.find("%d"), 2, std::to_string(line));
  return text;
}

std::optional<int64_t> LineOf(std::string_view error, std::string_view format) {
  const size_t mark = format.find("%d");
  if (mark == std::string_view::npos) return std::nullopt;
  const std::string_view before = format.substr(0, mark);
  const std::string_view after = format.substr(mark + 2);
  if (!error.starts_with(before) || !error.ends_with(after) ||
      error.size() <= before.size() + after.size()) {
    return std::nullopt;
  }
  const std::string_view digits =
      error.substr(before.size(), error.size() - before.size() - after.size());
  int64_t line = 0;
  auto [end, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), line);
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return line;
}

}  // namespace vantorel::protocol
