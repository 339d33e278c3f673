#ifndef VANTOREL_HUB_STORE_RECORDS_H_
#define VANTOREL_HUB_STORE_RECORDS_H_

// The records that travel between store operations and the hub's replies.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace vantorel::hub::store {

// What a consumer bearer token stands for.
struct Scope {
  std::string project;
  std::string environment;
  std::string consumer;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("project", self.project);
    v("environment", self.environment);
    v("consumer", self.consumer);
  }
};

// A hash-pinned reference to a byte range of one stored message body.
struct Ref {
  std::string id;
  std::string hash;
  int64_t start = 0;
  int64_t end = 0;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("id", self.id);
    v("hash", self.hash);
    v("start", self.start);
    v("end", self.end);
  }
};

// One unit of recall output: a claim or a piece of message evidence.
struct Item {
  std::string id;
  std::string kind;
  std::string text;
  std::string conditions;
  std::string authority;
  std::string status;
  std::optional<std::vector<Ref>> evidence;  // null when absent
  std::vector<std::string> dependencies;
  std::string verification;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("id", self.id);
    v("kind", self.kind);
    v("text", self.text);
    v("conditions", self.conditions);
    v("authority", self.authority);
    v("status", self.status);
    v("evidence", self.evidence);
    v("dependencies", self.dependencies, json::kOmitEmpty);
    v("verification", self.verification, json::kOmitEmpty);
  }
};

}  // namespace vantorel::hub::store

#endif  // VANTOREL_HUB_STORE_RECORDS_H_
