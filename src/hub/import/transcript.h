#ifndef VANTOREL_HUB_IMPORT_TRANSCRIPT_H_
#define VANTOREL_HUB_IMPORT_TRANSCRIPT_H_

// The records of a transcript line as the import reads them: only the members
// the hub uses; every other member of a line is ignored.

#include <string>

#include "common/json.h"

namespace vantorel::hub::import {

// The "message" member of a transcript record. The content stays raw JSON
// until the record is known to be a visible turn.
struct NativeMessage {
  std::string role;
  json::Raw content;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("role", self.role);
    v("content", self.content);
  }
};

// One transcript line.
struct Native {
  std::string type;
  std::string uuid;
  std::string session;
  std::string cwd;
  std::string timestamp;
  bool sidechain = false;
  bool meta = false;
  bool compact = false;
  NativeMessage message;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("type", self.type);
    v("uuid", self.uuid);
    v("sessionId", self.session);
    v("cwd", self.cwd);
    v("timestamp", self.timestamp);
    v("isSidechain", self.sidechain);
    v("isMeta", self.meta);
    v("isCompactSummary", self.compact);
    v("message", self.message);
  }
};

// One element of an array content.
struct ContentPart {
  std::string type;
  std::string text;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("type", self.type);
    v("text", self.text);
  }
};

}  // namespace vantorel::hub::import

#endif  // VANTOREL_HUB_IMPORT_TRANSCRIPT_H_
