// Spot check of recall on a real state directory: random queries answered
// once with the recall index attached and caught up, and once by the scan
// (no index), compared byte for byte.
//
// The queries are drawn from the store's own messages: whole words,
// substrings of one to ten bytes (also across a space, giving two terms),
// words in another case, pieces of non-ASCII text, pairs of words from two
// messages, several words of one message, the benchmark's planted terms and
// absent words; with random limits and budgets, a fifth of them as
// "context_get". The hub must be stopped (the state directory's lock is
// taken); nothing is written, the index file included.
//
// Built only on request:
//   cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DVANTOREL_BENCH=ON
//   cmake --build build-release --target recall_spot
// Run:
//   build-release/recall_spot --dir STATE [--project bench] [--environment
//       main] [--queries 300] [--seed 1] [--scan-seconds 0]
// --scan-seconds bounds the scan side (0: no bound); the queries not scanned
// by then are reported as not compared. Exit status 1 when a reply differs.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/status.h"
#include "hub/index/recall_index.h"
#include "hub/query/recall.h"
#include "hub/store/store.h"

namespace {

namespace index = vantorel::hub::index;
namespace query = vantorel::hub::query;
namespace store = vantorel::hub::store;
using Clock = std::chrono::steady_clock;
using vantorel::Status;

// The one place that knows how the recall index is attached and detached.
Status AttachIndex(store::Store& st) {
  // Attaches in the foreground and then catches up, so the index covers every stored message
  // before any indexed query runs. The t0–t1 timing in main includes both steps.
  auto attached = index::RecallIndex::Attach(st, {.background = false});
  if (!attached.ok()) return attached.status();
  return (*attached)->CatchUp();
}

// Clearing the store's recall index sends later searches through the scan. The returned value is
// discarded.
void DetachIndex(store::Store& st) { (void)st.set_recall_index(nullptr); }

struct Flags {
  std::string dir;
  std::string project = "bench";
  std::string environment = "main";
  int queries = 300;
  uint64_t seed = 1;
  double scan_seconds = 0;
};

// Flags come in name–value pairs. A trailing name without a value stops the loop and makes `argc`
// even, so the final check rejects it. An unknown name fails at once. A non-numeric `--queries`
// gives 0 through atoi and is rejected too. For example, `--dir S --queries 5` has argc 5 and is
// accepted.
bool ParseFlags(int argc, char** argv, Flags& f) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--dir") {
      f.dir = value;
    } else if (name == "--project") {
      f.project = value;
    } else if (name == "--environment") {
      f.environment = value;
    } else if (name == "--queries") {
      f.queries = std::atoi(value);
    } else if (name == "--seed") {
      f.seed = std::strtoull(value, nullptr, 10);
    } else if (name == "--scan-seconds") {
      f.scan_seconds = std::atof(value);
    } else {
      return false;
    }
  }
  return argc % 2 == 1 && !f.dir.empty() && f.queries > 0;
}

// UTF-8 continuation bytes have the form 10xxxxxx.
bool IsContinuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Moves `at` back to the start of a UTF-8 sequence.
size_t Boundary(std::string_view s, size_t at) {
  while (at > 0 && at < s.size() && IsContinuation(s[at])) --at;
  return at;
}

// Splits only on space, newline and tab. Runs of separators give no empty words, and other bytes
// such as '\r' stay inside words.
std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::strchr(" \n\t", text[i]) != nullptr) ++i;
    size_t j = i;
    while (j < text.size() && std::strchr(" \n\t", text[j]) == nullptr) ++j;
    if (j > i) words.push_back(text.substr(i, j - i));
    i = j;
  }
  return words;
}

class Sampler {
 public:
  Sampler(store::Store& st, uint64_t seed) : st_(st), rng_(seed) {}

  // Init must succeed before Body is used. A store without messages leaves `max_row_` at 0 and
  // returns an error.
  Status Init() {
    auto stmt = st_.data()->Prepare("SELECT max(rowid) FROM messages");
    if (!stmt.ok()) return stmt.status();
    auto row = stmt->Step();
    if (!row.ok()) return row.status();
    max_row_ = *row ? stmt->Int64(0) : 0;
    if (max_row_ == 0) return vantorel::Error("the store holds no message");
    // The first row at or after a random rowid is taken, so gaps in rowids still land on a
    // message. A message that follows a gap is picked more often than others.
    auto body = st_.data()->Prepare(
        "SELECT body FROM messages WHERE rowid>=? ORDER BY rowid LIMIT 1");
    if (!body.ok()) return body.status();
    body_ = std::move(*body);
    return Status();
  }

  // The body of a random message.
  std::string Body() {
    // The draw is uniform over 1..max_row_. Any bind or step failure gives an empty body.
    std::uniform_int_distribution<int64_t> pick(1, max_row_);
    if (!body_.Bind({pick(rng_)}).ok()) return "";
    auto row = body_.Step();
    std::string text = row.ok() && *row ? body_.Text(0) : "";
    // Reset lets the same statement be bound again on the next call.
    body_.Reset();
    return text;
  }

  // Callers always pass n ≥ 1, giving a uniform index in [0, n).
  size_t Below(size_t n) {
    return std::uniform_int_distribution<size_t>(0, n - 1)(rng_);
  }

  // Tries up to ten random messages for a non-empty word list, then falls back to "the".
  std::string Word() {
    for (int tries = 0; tries < 10; ++tries) {
      std::string body = Body();
      auto words = Words(body);
      if (!words.empty()) return std::string(words[Below(words.size())]);
    }
    return "the";
  }

  std::string Substring() {
    std::string body = Body();
    if (body.empty()) return "a";
    // Both ends are moved to character boundaries. For a body starting "héllo" (h, C3, A9, l…), a
    // pick of 2 moves `at` back to 1. If Below(10) gives 0, `end` becomes Boundary(2) = 1, which
    // is not past `at`, so it is set to 2. The loop then moves past A9 to 3, and the result is
    // "é".
    size_t at = Boundary(body, Below(body.size()));
    size_t end = Boundary(body, std::min(body.size(), at + 1 + Below(10)));
    if (end <= at) end = std::min(body.size(), at + 1);
    while (end < body.size() && IsContinuation(body[end])) ++end;
    return body.substr(at, end - at);
  }

  std::string NonAscii() {
    for (int tries = 0; tries < 20; ++tries) {
      std::string body = Body();
      std::vector<size_t> starts;
      for (size_t i = 0; i < body.size(); ++i) {
        // Bytes ≥ 0xC0 lead multi-byte sequences, so only non-ASCII characters can start the
        // piece.
        if (static_cast<unsigned char>(body[i]) >= 0xC0) starts.push_back(i);
      }
      if (starts.empty()) continue;
      size_t at = starts[Below(starts.size())];
      size_t end = at + 1;
      // Takes 1 to 3 characters. `end` advances, and each lead byte reached counts one character
      // done. With chars = 1 the loop stops at the first byte after `at` that is not a
      // continuation byte.
      for (size_t chars = 1 + Below(3); end < body.size(); ++end) {
        if (!IsContinuation(body[end]) && --chars == 0) break;
      }
      return body.substr(at, end - at);
    }
    // Used when 20 sampled messages held no non-ASCII byte.
    return "日本語";
  }

  // Each ASCII letter flips case with probability one half. Other bytes are left unchanged.
  std::string OtherCase(std::string word) {
    for (char& c : word) {
      if (c >= 'a' && c <= 'z' && Below(2) == 0)
        c = static_cast<char>(c - 32);
      else if (c >= 'A' && c <= 'Z' && Below(2) == 0)
        c = static_cast<char>(c + 32);
    }
    return word;
  }

  // Builds 5 to 10 random lowercase letters followed by "zq".
  std::string Absent() {
    std::string w;
    for (size_t n = 5 + Below(6); n > 0; --n)
      w += static_cast<char>('a' + Below(26));
    return w + "zq";
  }

  // The nine cases are equally likely. Case 6 takes a fixed planted term, and the default case (8)
  // pairs a stored word with an absent one. All draws come from the one seeded generator, so the
  // same seed on the same store gives the same queries.
  query::Query Next(bool& context) {
    static const char* const kPlanted[] = {
        "quokkafix",
        "jq",
        "wombatcore yakstream",
        "xylophonezz",
        "the",
        "build error",
        "q",
        "日本語",
        "привет",
        "ελληνικά",
        "🙂",
        "İSTANBUL",
        "STRAẞE",
        "the build error function file line code run",
        "straße istanbul привет"};
    query::Query q;
    switch (Below(9)) {
      case 0:
        q.query = Word();
        break;
      case 1:
        q.query = Substring();
        break;
      case 2:
        q.query = OtherCase(Word());
        break;
      case 3:
        q.query = NonAscii();
        break;
      case 4:
        q.query = Word() + " " + Word();
        break;
      case 5: {
        std::string body = Body();
        auto words = Words(body);
        // Picks 3 to 8 words, all from one message. Repeats are possible.
        size_t n = 3 + Below(6);
        for (size_t i = 0; i < n && !words.empty(); ++i) {
          if (i > 0) q.query += ' ';
          q.query += words[Below(words.size())];
        }
        if (q.query.empty()) q.query = "the";
        break;
      }
      case 6:
        q.query = kPlanted[Below(std::size(kPlanted))];
        break;
      case 7:
        q.query = Absent();
        break;
      default:
        q.query = Word() + " " + Absent();
        break;
    }
    static const int64_t kBudgets[] = {0, 256, 1000, 8000, 32000};
    // A third of the queries get limit 0 and the rest get 1..20. Half of them take a budget from
    // the fixed list, and the other half a uniform one in 256..32000.
    q.limit = Below(3) == 0 ? 0 : static_cast<int64_t>(1 + Below(20));
    q.budget = Below(2) == 0
                   ? kBudgets[Below(std::size(kBudgets))]
                   : static_cast<int64_t>(256 + Below(32000 - 256 + 1));
    // About one query in five is sent as context_get.
    context = Below(5) == 0;
    return q;
  }

 private:
  store::Store& st_;
  std::mt19937_64 rng_;
  int64_t max_row_ = 0;
  store::Statement body_;
};

// Errors become text, so the index and scan sides are compared on error messages too.
std::string Reply(store::Store& st, const store::Scope& scope, bool context,
                  const query::Query& q) {
  auto r = query::Search(st, scope, context, q);
  if (!r.ok()) return "error: " + r.status().message();
  return vantorel::json::Encode(*r);
}

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

}  // namespace

int main(int argc, char** argv) {
  Flags flags;
  if (!ParseFlags(argc, argv, flags)) {
    std::fprintf(
        stderr,
        "usage: recall_spot --dir STATE [--project P] [--environment E] "
        "[--queries N] [--seed S] [--scan-seconds S]\n");
    return 2;
  }
  auto opened = store::Store::Open(flags.dir, /*create=*/false);
  if (!opened.ok()) {
    std::fprintf(stderr, "recall_spot: %s\n",
                 opened.status().message().c_str());
    return 2;
  }
  store::Store& st = **opened;
  const store::Scope scope{flags.project, flags.environment, "spot"};

  Sampler sampler(st, flags.seed);
  if (Status s = sampler.Init(); !s.ok()) {
    std::fprintf(stderr, "recall_spot: %s\n", s.message().c_str());
    return 2;
  }
  std::vector<query::Query> queries;
  std::vector<bool> contexts;
  // Every query is drawn before the index is attached. Both passes use the same list, and sampling
  // reads stay out of the timed parts.
  for (int i = 0; i < flags.queries; ++i) {
    bool context = false;
    queries.push_back(sampler.Next(context));
    contexts.push_back(context);
  }

  const auto t0 = Clock::now();
  if (Status s = AttachIndex(st); !s.ok()) {
    std::fprintf(stderr, "recall_spot: attaching the index: %s\n",
                 s.message().c_str());
    return 2;
  }
  const auto t1 = Clock::now();
  std::vector<std::string> indexed;
  for (size_t i = 0; i < queries.size(); ++i) {
    indexed.push_back(Reply(st, scope, contexts[i], queries[i]));
  }
  const auto t2 = Clock::now();
  DetachIndex(st);

  size_t compared = 0, differ = 0, errors = 0;
  const auto t3 = Clock::now();
  // The scan runs after detaching. The time bound is checked before each query, so queries left
  // over are neither compared nor reported as different.
  for (size_t i = 0; i < queries.size(); ++i) {
    if (flags.scan_seconds > 0 &&
        Seconds(t3, Clock::now()) > flags.scan_seconds)
      break;
    std::string scanned = Reply(st, scope, contexts[i], queries[i]);
    ++compared;
    // Counts only replies that match and are both errors. A mismatch is counted under `differ`
    // instead.
    if (scanned == indexed[i] && scanned.starts_with("error: ")) ++errors;
    if (scanned != indexed[i]) {
      ++differ;
      // Each reply is printed only up to its first 400 bytes.
      std::printf(
          "DIFFER %s query %s limit %lld budget %lld\n  index: %.400s\n  scan: "
          " %.400s\n",
          contexts[i] ? "context_get" : "recall",
          vantorel::json::Quote(queries[i].query).c_str(),
          static_cast<long long>(queries[i].limit),
          static_cast<long long>(queries[i].budget), indexed[i].c_str(),
          scanned.c_str());
    }
  }
  const auto t4 = Clock::now();
  std::printf(
      "%zu queries, %zu compared, %zu differ (%zu answered with an error by "
      "both); index attached "
      "and caught up in %.1f s, %.2f s for the queries with it, %.1f s for the "
      "scan\n",
      queries.size(), compared, differ, errors, Seconds(t0, t1),
      Seconds(t1, t2), Seconds(t3, t4));
  // Only a differing reply makes the exit status 1. Usage, open, sampling and attach failures exit
  // with 2 earlier.
  return differ == 0 ? 0 : 1;
}
