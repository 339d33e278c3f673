#ifndef VANTOREL_TESTS_FUZZ_FUZZ_WORLD_H_
#define VANTOREL_TESTS_FUZZ_FUZZ_WORLD_H_

// A small real hub state for the fuzz targets that need a store: a state
// directory in memory-backed storage (/dev/shm when there is one, so that the
// databases' flushes cost little), a project "p"/"e" rooted at "/", one
// consumer grant and one imported snapshot of session "s1" whose lines use
// the working directory "/". Everything goes through the request handler, the
// same way the hub is driven.
//
// A fuzz input may name the world's values with placeholders, which Expand
// replaces: $ADMIN and $CONSUMER (bearer tokens), $REVISION (the revision
// now), $MESSAGE and $HASH (a stored message and its body hash), $DIR (the
// directory of the world's files, which holds snapshot.jsonl).

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/files.h"
#include "common/json.h"
#include "hub/api/handler.h"
#include "hub/store/store.h"

namespace vantorel::fuzz {

// The snapshot imported when the world is made; session "s1", cwd "/".
inline constexpr std::string_view kWorldSnapshot =
    R"({"type":"user","uuid":"u1","sessionId":"s1","cwd":"/","timestamp":"2026-01-01T00:00:00Z","message":{"role":"user","content":"find the parser bug in the importer"}})"
    "\n"
    R"({"type":"assistant","uuid":"a1","sessionId":"s1","cwd":"/","timestamp":"2026-01-01T00:00:01Z","message":{"role":"assistant","content":[{"type":"text","text":"The parser reads one line at a time."},{"type":"tool_use","id":"t1"}]}})"
    "\n";

// The parts of replies the world reads back.
struct Granted {
  std::string token;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("token", self.token);
  }
};
struct FoundRef {
  std::string id;
  std::string hash;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("id", self.id);
    v("hash", self.hash);
  }
};
struct FoundItem {
  std::optional<std::vector<FoundRef>> evidence;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("evidence", self.evidence);
  }
};
struct Found {
  std::vector<FoundItem> items;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("items", self.items);
  }
};
template <class T>
struct Envelope {
  T data;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("data", self.data);
  }
};

class World {
 public:
  // Makes a fresh world; aborts when that fails (a broken fuzz set-up must
  // not look like a clean run).
  World() {
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string pattern = std::string(base) + "/vantorel-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) Die("mkdtemp");
    dir_ = pattern;
    auto store = hub::store::Store::Open(dir_ + "/state", true);
    if (!store.ok()) Die(store.message());
    store_ = std::move(*store);
    auto token = files::ReadFile(dir_ + "/state/admin.token");
    if (!token.ok()) Die(token.message());
    admin_ = std::string(Trim(*token));
    WriteFile("snapshot.jsonl", kWorldSnapshot);

    MustCall("project",
             R"({"project":"p","environment":"e","root":"/","approval":"ok"})",
             admin_);
    consumer_ =
        DataOf<Granted>(MustCall("grant",
                                 R"({"project":"p","environment":"e",)"
                                 R"("consumer":"agent","approval":"ok"})",
                                 admin_))
            .token;
    MustCall("import",
             R"({"project":"p","environment":"e","path":")" + dir_ +
                 R"(/snapshot.jsonl","session":"s1","generation":"g1",)"
                 R"("approval":"ok"})",
             admin_);
    Found found =
        DataOf<Found>(MustCall("recall", R"({"query":"parser"})", consumer_));
    if (found.items.empty() || !found.items[0].evidence ||
        found.items[0].evidence->empty()) {
      Die("recall found no evidence");
    }
    message_ = (*found.items[0].evidence)[0].id;
    hash_ = (*found.items[0].evidence)[0].hash;
  }

  ~World() {
    store_->Close();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  World(const World&) = delete;
  World& operator=(const World&) = delete;

  hub::store::Store& store() { return *store_; }
  const std::string& admin() const { return admin_; }
  const std::string& consumer() const { return consumer_; }
  const std::string& dir() const { return dir_; }

  // `text` with every placeholder replaced by the world's value.
  std::string Expand(std::string_view text) {
    std::string out(text);
    if (out.find('$') == std::string::npos) return out;
    Replace(out, "$ADMIN", admin_);
    Replace(out, "$CONSUMER", consumer_);
    Replace(out, "$MESSAGE", message_);
    Replace(out, "$HASH", hash_);
    Replace(out, "$DIR", dir_);
    if (out.find("$REVISION") != std::string::npos) {
      auto revision = store_->Revision();
      Replace(out, "$REVISION", revision.ok() ? *revision : "");
    }
    return out;
  }

  // One POST to /v1/`method` with `token` and `body`.
  hub::api::Reply Call(std::string_view method, std::string_view body,
                       std::string_view token) {
    const std::string path =
        std::string(hub::api::kPrefix) + std::string(method);
    hub::api::Request request;
    request.method = "POST";
    request.path = path;
    request.authorization = token;
    request.body = body;
    return hub::api::Handle(*store_, admin_, request);
  }

  // Writes `content` to `name` in the world's directory.
  void WriteFile(const std::string& name, std::string_view content) {
    const std::string path = dir_ + "/" + name;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) Die("open " + path);
    if (std::fwrite(content.data(), 1, content.size(), f) != content.size()) {
      Die("write " + path);
    }
    if (std::fclose(f) != 0) Die("close " + path);
  }

  [[noreturn]] static void Die(std::string_view what) {
    std::fprintf(stderr, "fuzz world: %.*s\n", static_cast<int>(what.size()),
                 what.data());
    std::abort();
  }

 private:
  hub::api::Reply MustCall(std::string_view method, const std::string& body,
                           std::string_view token) {
    hub::api::Reply reply = Call(method, body, token);
    if (reply.status != 200) {
      Die(std::string(method) + ": " + reply.body);
    }
    return reply;
  }

  template <class T>
  static T DataOf(const hub::api::Reply& reply) {
    Envelope<T> envelope;
    Status status = json::Unmarshal(reply.body, envelope, json::Mode::kLenient);
    if (!status.ok()) Die(status.message());
    return envelope.data;
  }

  static std::string_view Trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) {
      s.remove_suffix(1);
    }
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) {
      s.remove_prefix(1);
    }
    return s;
  }

  static void Replace(std::string& text, std::string_view from,
                      std::string_view to) {
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  }

  std::string dir_;
  std::unique_ptr<hub::store::Store> store_;
  std::string admin_;
  std::string consumer_;
  std::string message_;
  std::string hash_;
};

}  // namespace vantorel::fuzz

#endif  // VANTOREL_TESTS_FUZZ_FUZZ_WORLD_H_
