#include "hub/import/scan.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "common/json.h"
#include "common/unicode.h"
#include "hub/import/catalogue.h"
#include "hub/import/transcript.h"
#include "hub/store/identifiers.h"

namespace vantorel::hub::import {
namespace {

// Worker threads beside the importing one: the machine's processors less
// one (the importing thread's), and no more than three, since the index and
// the checkpoints have threads of their own.
int WorkerCount() {
  const int processors = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(processors - 1, 0, 3);
}

// Below this size the snapshot hash is made on the calling thread: a thread
// of its own would cost more than it saves. Above it the hash is worth a
// thread even where SHA-256 has processor support (256 KiB: ~0.1 ms there,
// ~1.6 ms without it, against some 30 us to start and join a thread).
constexpr size_t kHashAsideBytes = size_t{256} << 10;

Scanned::Piece Append(std::string& arena, std::string_view text) {
  Scanned::Piece piece{static_cast<uint32_t>(arena.size()),
                       static_cast<uint32_t>(text.size())};
  arena += text;
  return piece;
}

// The visible text of a message content: a JSON string (null gives the empty
// text) or an array of parts whose "text" parts are joined with line feeds.
// Every other part adds one to `others`. False for any other content.
// The parts are decoded one at a time and the text stops growing once it is
// over kMaxMessageBytes (the caller refuses it then), so a huge array costs
// a scan, not memory.
bool VisibleText(const json::Raw& content, std::string& text,
                 uint32_t& others) {
  // Raw text starts with the value's first byte: only an array can be
  // parts, and an array is never a string.
  if (content.text.empty() || content.text.front() != '[') {
    std::string plain;
    if (!json::Unmarshal(content.text, plain, json::Mode::kLenient).ok()) {
      return false;
    }
    text = std::move(plain);
    return true;
  }
  text.clear();
  bool first = true;
  uint32_t dropped = 0;
  Status parts = json::UnmarshalEach<ContentPart>(
      content.text,
      [&](ContentPart&& part) {
        if (part.type != "text") {
          ++dropped;
        } else if (text.size() <= kMaxMessageBytes) {
          if (!first) text.push_back('\n');
          text += part.text;
          first = false;
        }
        return Status();
      },
      json::Mode::kLenient);
  if (!parts.ok()) return false;
  others = dropped;
  return true;
}

}  // namespace

std::vector<Batch> CutBatches(std::string_view bytes) {
  std::vector<Batch> batches;
  batches.reserve(bytes.size() / kBatchBytes + 1);
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = std::min(start + kBatchBytes, bytes.size()) - 1;
    end = bytes.find('\n', end);  // found: the snapshot ends with one
    Batch batch;
    batch.bytes = bytes.substr(start, end + 1 - start);
    batches.push_back(std::move(batch));
    start = end + 1;
  }
  return batches;
}

void CheckBatch(Batch& batch) {
  batch.valid_utf8 = unicode::ValidUtf8(batch.bytes);
  batch.lines = std::count(batch.bytes.begin(), batch.bytes.end(), '\n');
}

void DecodeBatch(const ScanScope& scope, Batch& batch) {
  const std::string_view bytes = batch.bytes;
  std::string& arena = batch.arena;
  // Transcripts repeat one working directory on nearly every line.
  Scanned::Piece last_cwd;
  std::string last_cwd_text;
  bool have_cwd = false;
  std::string text;
  size_t pos = 0;
  uint32_t n = 0;
  auto stop = [&](const char* format) {
    batch.stop = format;
    batch.stop_line = n;
  };
  while (pos < bytes.size()) {
    const size_t end = bytes.find('\n', pos);
    const std::string_view line = bytes.substr(pos, end - pos);
    pos = end + 1;
    ++n;

    if (unicode::TrimSpace(line).empty()) return stop(kBlankLine);
    Native record;
    if (!json::Unmarshal(line, record, json::Mode::kLenient).ok()) {
      return stop(kInvalidJson);
    }
    if (record.type != "user" && record.type != "assistant") {
      ++batch.skipped;
      continue;
    }
    // Another session, or a directory that cannot be the root, fails here
    // whatever else the record holds.
    if (record.session != scope.session || record.cwd.empty() ||
        record.cwd.front() != '/') {
      return stop(kOwnership);
    }
    Scanned s;
    s.line = n;
    s.assistant = record.type == "assistant";
    if (!have_cwd || record.cwd != last_cwd_text) {
      last_cwd = Append(arena, record.cwd);
      last_cwd_text = record.cwd;
      have_cwd = true;
    }
    s.cwd = last_cwd;
    s.uuid = Append(arena, record.uuid);
    // A record that fails ends the batch: nothing after it is looked at.
    auto fail = [&](Outcome outcome) {
      s.outcome = outcome;
      batch.records.push_back(s);
    };
    if (record.uuid.empty()) return fail(Outcome::kMissingId);
    if (record.sidechain || record.meta || record.compact) {
      s.outcome = Outcome::kFlagged;
      batch.records.push_back(s);
      continue;
    }
    if (record.message.role != record.type) {
      return fail(Outcome::kWrongRole);
    }
    if (!VisibleText(record.message.content, text, s.others)) {
      return fail(Outcome::kBadContent);
    }
    if (text.empty()) {
      s.outcome = Outcome::kEmpty;
      batch.records.push_back(s);
      continue;
    }
    if (text.size() > kMaxMessageBytes) return fail(Outcome::kOversized);

    s.outcome = Outcome::kVisible;
    s.timestamp = Append(arena, record.timestamp);
    s.text = Append(arena, text);
    s.fold = Append(arena, unicode::ToLower(text));
    s.hash = Append(arena, store::Hash(text));
    s.id = Append(arena, store::Key({scope.source, record.uuid}));
    s.native_key = Append(arena, store::Key({scope.project, scope.environment,
                                             scope.session, record.uuid}));
    batch.records.push_back(s);
  }
}

ParallelScan::ParallelScan(std::vector<Batch>& batches,
                           std::string_view snapshot)
    : batches_(batches), snapshot_(snapshot), slots_(batches.size()) {
  if (WorkerCount() > 0 && snapshot_.size() >= kHashAsideBytes) {
    hasher_ = std::thread([this] { hash_ = store::Hash(snapshot_); });
  }
}

ParallelScan::~ParallelScan() {
  quit_.store(true);
  JoinWorkers();
  if (hasher_.joinable()) hasher_.join();
}

void ParallelScan::CheckAll() {
  decoding_ = false;
  StartWorkers();
  for (size_t i = 0; i < batches_.size(); ++i) Finish(i);
  JoinWorkers();
}

void ParallelScan::StartDecoding(const ScanScope& scope) {
  scope_ = &scope;
  decoding_ = true;
  for (Slot& slot : slots_) slot.state.store(kWaiting);
  next_.store(0);
  StartWorkers();
}

const Batch& ParallelScan::Decoded(size_t i) {
  Finish(i);
  return batches_[i];
}

const std::string& ParallelScan::SnapshotHash() {
  if (hasher_.joinable()) {
    hasher_.join();
  } else if (hash_.empty()) {
    hash_ = store::Hash(snapshot_);
  }
  return hash_;
}

void ParallelScan::StartWorkers() {
  // The calling thread takes batches too: no more workers than the batches
  // beyond one.
  const size_t count = std::min<size_t>(
      WorkerCount(), batches_.empty() ? 0 : batches_.size() - 1);
  for (size_t w = 0; w < count; ++w) {
    workers_.emplace_back([this] { Work(); });
  }
}

void ParallelScan::JoinWorkers() {
  for (std::thread& worker : workers_) worker.join();
  workers_.clear();
}

void ParallelScan::Work() {
  while (!quit_.load()) {
    const size_t i = next_.fetch_add(1);
    if (i >= batches_.size()) break;
    Run(i);
  }
}

void ParallelScan::Run(size_t i) {
  int waiting = kWaiting;
  if (!slots_[i].state.compare_exchange_strong(waiting, kRunning)) return;
  if (decoding_) {
    DecodeBatch(*scope_, batches_[i]);
  } else {
    CheckBatch(batches_[i]);
  }
  slots_[i].state.store(kDone);
  slots_[i].state.notify_all();
}

void ParallelScan::Finish(size_t i) {
  Run(i);
  std::atomic<int>& state = slots_[i].state;
  for (int s = state.load(); s != kDone; s = state.load()) state.wait(s);
}

}  // namespace vantorel::hub::import
