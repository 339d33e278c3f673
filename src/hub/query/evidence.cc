/*
 * Loads stored messages under the scope and the denial list, cuts hash-pinned windows from a body,
 * and checks a claim's references. MessageReader::Load is the one reading path: Evidence reaches
 * it through LoadMessage, and ValidateRefs through one reader reused for every dependency.
 * ValidateRefs then matches each support against the loaded bodies with Boundary.
 */
#include "hub/query/evidence.h"

#include <algorithm>
#include <map>
#include <utility>

#include "hub/store/identifiers.h"

namespace vantorel::hub::query {
namespace {

// The join on sources confines the lookup to the scope: a message of another project or
// environment yields no row.
constexpr char kMessageRow[] =
    "SELECT m.id,m.source,m.native_id,m.line,m.role,m.body,m.hash,"
    "m.occurred_at,s.session FROM messages m JOIN sources s ON s.id=m.source "
    "WHERE m.id=? AND s.project=? AND s.environment=?";

}  // namespace

Result<Message> MessageReader::Load(const store::Scope& scope,
                                    std::string_view id) {
  // Prepared once for the connection's life.
  ASSIGN_OR_RETURN(store::Statement * row, store_.data()->Cached(kMessageRow));
  RETURN_IF_ERROR(row->Bind({id, scope.project, scope.environment}));
  auto found = row->Step();
  if (!found.ok()) {
    // The cached statement is reset before returning so the next Load can bind it again.
    row->Reset();
    return found.status();
  }
  if (!*found) return store::Unavailable();
  Message m;
  m.id = row->Text(0);
  m.source = row->Text(1);
  m.native = row->Text(2);
  m.line = row->Int64(3);
  m.role = row->Text(4);
  m.body = row->Text(5);
  m.hash = row->Text(6);
  m.at = row->Text(7);
  std::string session = row->Text(8);
  row->Reset();

  RETURN_IF_ERROR(denials_.Allowed(
      store::kDenySession,
      store::Key({scope.project, scope.environment, session})));
  RETURN_IF_ERROR(denials_.Allowed(
      store::kDenyNative,
      store::Key({scope.project, scope.environment, session, m.native})));
  // The hash is checked between the session/native denials and the source/message denials, the
  // order the header documents.
  if (store::Hash(m.body) != m.hash) return Error(kEvidenceCorrupt);
  RETURN_IF_ERROR(denials_.Allowed(store::kDenySource, m.source));
  RETURN_IF_ERROR(denials_.Allowed(store::kDenyMessage, m.id));
  return m;
}

Result<Message> LoadMessage(store::Store& store, const store::Scope& scope,
                            std::string_view id) {
  MessageReader reader(store);
  return reader.Load(scope, id);
}

bool Boundary(std::string_view text, int64_t offset) {
  if (offset < 0 || offset > static_cast<int64_t>(text.size())) return false;
  if (offset == static_cast<int64_t>(text.size())) return true;
  // For "é" (C3 A9), offset 1 lands on A9 and is not a boundary.
  return (static_cast<unsigned char>(text[offset]) & 0xC0) != 0x80;
}

Result<EvidenceWindow> Evidence(store::Store& store, const store::Scope& scope,
                                const EvidenceRequest& request) {
  ASSIGN_OR_RETURN(Message m, LoadMessage(store, scope, request.id));
  if (request.hash.empty() || request.hash != m.hash) {
    return Error(kVersionMismatch);
  }
  if (!Boundary(m.body, request.offset)) return Error(kInvalidOffset);
  int64_t limit = request.limit == 0 ? kDefaultWindow : request.limit;
  if (limit < kMinWindow || limit > kMaxWindow) {
    return Error(kBadWindowLimit);
  }
  const int64_t size = static_cast<int64_t>(m.body.size());
  // The offset is at most the size and the limit at most kMaxWindow, so the
  // sum cannot overflow.
  int64_t end = std::min(request.offset + limit, size);
  while (!Boundary(m.body, end)) --end;

  EvidenceWindow e;
  e.ref.id = m.id;
  e.ref.hash = m.hash;
  e.ref.start = request.offset;
  e.ref.end = end;
  e.source = std::move(m.source);
  e.native_id = std::move(m.native);
  e.line = m.line;
  e.role = std::move(m.role);
  e.text = m.body.substr(request.offset, end - request.offset);
  e.total_bytes = size;
  // next_offset stays empty when the window reaches the last byte.
  if (end < size) e.next_offset = end;
  return e;
}

Status ValidateRefs(store::Store& store, const store::Scope& scope,
                    const std::vector<std::string>& dependencies,
                    const std::vector<store::Ref>& supports) {
  if (dependencies.empty() || dependencies.size() > kMaxRefs ||
      supports.empty() || supports.size() > kMaxRefs) {
    return Error(kRefCount);
  }
  MessageReader reader(store);
  std::map<std::string, Message, std::less<>> loaded;
  for (const std::string& id : dependencies) {
    // Checked before loading, so a repeated id fails without a second read.
    if (loaded.count(id) > 0) return Error(kDuplicateDependency);
    ASSIGN_OR_RETURN(Message m, reader.Load(scope, id));
    loaded.emplace(id, std::move(m));
  }
  for (const store::Ref& ref : supports) {
    auto it = loaded.find(ref.id);
    bool valid = it != loaded.end();
    if (valid) {
      const Message& m = it->second;
      // With body "ab€", the range 0..5 passes, while 2..4 fails since byte 4 is inside €.
      valid = ref.hash == m.hash && ref.start < ref.end && ref.start >= 0 &&
              Boundary(m.body, ref.start) &&
              ref.end <= static_cast<int64_t>(m.body.size()) &&
              Boundary(m.body, ref.end);
    }
    if (!valid) {
      return Error(kInvalidSupport);
    }
  }
  return Status();
}

}  // namespace vantorel::hub::query
