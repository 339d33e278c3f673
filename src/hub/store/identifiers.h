#ifndef VANTOREL_HUB_STORE_IDENTIFIERS_H_
#define VANTOREL_HUB_STORE_IDENTIFIERS_H_

#include <string>
#include <string_view>
#include <vector>

namespace vantorel::hub::store {

// 48 lowercase hexadecimal characters from 24 cryptographically random bytes.
// A failure of the random source ends the process.
std::string ID();

// SHA-256 of `bytes` as 64 lowercase hexadecimal characters.
std::string Hash(std::string_view bytes);

// Hash of the JSON text form of the list of texts, e.g. key({"abc"}) hashes
// the seven bytes ["abc"].
std::string Key(const std::vector<std::string>& parts);

}  // namespace vantorel::hub::store

#endif  // VANTOREL_HUB_STORE_IDENTIFIERS_H_
