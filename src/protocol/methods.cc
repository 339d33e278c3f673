/*
 * Finds a method row by exact name with a linear scan of kMethods; an unknown name is never
 * relayed.
 */
#include "protocol/methods.h"

namespace vantorel::protocol {

const Method* FindMethod(std::string_view name) {
  for (const Method& method : kMethods) {
    if (method.name == name) return &method;
  }
  return nullptr;
}

bool Relayed(std::string_view name) {
  const Method* method = FindMethod(name);
  return method != nullptr && method->relayed;
}

}  // namespace vantorel::protocol
