#ifndef VANTOREL_HUB_INDEX_SUBSTRING_H_
#define VANTOREL_HUB_INDEX_SUBSTRING_H_

#include <string_view>

namespace vantorel::hub::index {

// Whether `needle` occurs in `haystack` as a byte sequence (true for an
// empty needle): what memmem answers, faster for the short texts and terms
// of a search. Positions are filtered sixteen or thirty-two at a time on
// the needle's first and last byte, and only those that pass are compared
// whole.
bool ContainsBytes(std::string_view haystack, std::string_view needle);

}  // namespace vantorel::hub::index

#endif  // VANTOREL_HUB_INDEX_SUBSTRING_H_
