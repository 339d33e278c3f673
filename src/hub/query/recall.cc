#include "hub/query/recall.h"

#include <limits>
#include <optional>
#include <set>
#include <utility>

#include "common/unicode.h"
#include "hub/index/recall_index.h"
#include "hub/query/claims.h"

namespace vantorel::hub::query {
namespace {

constexpr char kLatestUserSql[] =
    "SELECT m.id FROM messages m JOIN sources s ON m.source=s.id WHERE "
    "s.project=? AND s.environment=? AND m.role='user' ORDER BY m.rowid DESC "
    "LIMIT 501";
constexpr char kClaimSql[] =
    "SELECT id FROM claims WHERE project=? AND environment=? AND "
    "status='active'";
constexpr char kClaimOrder[] = " ORDER BY rowid DESC LIMIT 501";
constexpr char kMessageSql[] =
    "SELECT m.id FROM messages m JOIN sources s ON s.id=m.source WHERE "
    "s.project=? AND s.environment=?";
constexpr char kMessageOrder[] = " ORDER BY m.rowid DESC LIMIT 10001";
// One per term; the term itself is always a bound argument.
constexpr char kTermCondition[] = " AND instr(body_fold,?)>0";
// With the recall index: the rows it does not cover yet are scanned with the
// message statement's conditions; it finds the covered ones.
constexpr char kTailSql[] =
    "SELECT m.rowid FROM messages m JOIN sources s ON s.id=m.source WHERE "
    "s.project=? AND s.environment=?";
constexpr char kTailOrder[] = " AND m.rowid>? ORDER BY m.rowid DESC LIMIT ?";
constexpr char kRowIdSql[] = "SELECT id FROM messages WHERE rowid=?";

size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0, size = 0; i < s.size(); i += size, ++n) {
    unicode::Decode(s, i, &size);
  }
  return n;
}

// Byte offset in `body` of the code point whose lower-case form starts at
// byte `folded` of the lower-cased body, or 0 when there is none. Lower-casing
// can change a character's length (İ, ẞ), so offsets are mapped by walking.
size_t StoredOffset(std::string_view body, size_t folded) {
  size_t sum = 0;
  for (size_t i = 0, size = 0; i < body.size(); i += size) {
    if (sum == folded) return i;
    unicode::Decode(body, i, &size);
    // An invalid byte lower-cases to U+FFFD, as the folded text holds it.
    sum += unicode::ToLower(body.substr(i, size)).size();
  }
  return 0;
}

// Moves `offset` back to the start of the UTF-8 sequence it falls in.
int64_t SequenceStart(std::string_view body, int64_t offset) {
  while (!Boundary(body, offset)) --offset;
  return offset;
}

// The newest matching messages of the scope, at most kMessageWindow + 1 of
// them, newest first: identifiers from the message statement, or rowids
// found with the recall index, whose identifiers are read when needed.
class MessageWindow {
 public:
  explicit MessageWindow(std::vector<std::string> ids) : ids_(std::move(ids)) {}
  explicit MessageWindow(std::vector<int64_t> rows)
      : rows_(std::move(rows)), by_row_(true) {}

  size_t size() const { return by_row_ ? rows_.size() : ids_.size(); }
  void resize(size_t n) { by_row_ ? rows_.resize(n) : ids_.resize(n); }
  Result<std::string> id(store::Database& db, size_t i) const {
    if (!by_row_) return ids_[i];
    ASSIGN_OR_RETURN(store::Statement * stmt, db.Cached(kRowIdSql));
    RETURN_IF_ERROR(stmt->Bind({rows_[i]}));
    ASSIGN_OR_RETURN(bool found, stmt->Step());
    if (!found) return store::NoRows();
    std::string out = stmt->Text(0);
    stmt->Reset();
    return out;
  }

 private:
  std::vector<std::string> ids_;
  std::vector<int64_t> rows_;
  bool by_row_ = false;
};

// The message window through the recall index: the same rows, in the same
// order, as the message statement gives. The rows the index does not cover
// (all of them when it finds a damaged file) are scanned.
Result<MessageWindow> IndexedWindow(store::Database& db,
                                    const index::RecallIndex& recall_index,
                                    const store::Scope& scope,
                                    const std::vector<std::string>& words,
                                    const std::string& condition,
                                    std::vector<store::Arg> args) {
  const size_t want = kMessageWindow + 1;
  index::Found found =
      recall_index.Find(scope.project, scope.environment, words, want,
                        std::numeric_limits<int64_t>::max());
  std::vector<int64_t> rows;
  args.emplace_back(found.through);
  args.emplace_back(static_cast<int64_t>(want));
  // One text per number of terms: kept prepared for the connection's life.
  ASSIGN_OR_RETURN(store::Statement * tail,
                   db.Cached(std::string(kTailSql) + condition + kTailOrder));
  RETURN_IF_ERROR(tail->Bind(args));
  for (;;) {
    ASSIGN_OR_RETURN(bool row, tail->Step());
    if (!row) break;
    rows.push_back(tail->Int64(0));
  }
  tail->Reset();
  rows.insert(rows.end(), found.rows.begin(), found.rows.end());
  if (rows.size() > want) rows.resize(want);
  return MessageWindow(std::move(rows));
}

}  // namespace

std::vector<std::string> Terms(std::string_view query) {
  const std::string folded = unicode::ToLower(query);
  std::vector<std::string> out;
  std::string current;
  for (size_t i = 0, size = 0; i < folded.size(); i += size) {
    const char32_t c = unicode::Decode(folded, i, &size);
    if (unicode::IsSpace(c)) {
      if (!current.empty()) out.push_back(std::move(current));
      current.clear();
    } else {
      current.append(folded, i, size);
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

bool Matches(std::string_view text, const std::vector<std::string>& terms) {
  if (terms.empty()) return true;
  const std::string folded = unicode::ToLower(text);
  for (const std::string& t : terms) {
    if (folded.find(t) == std::string::npos) return false;
  }
  return true;
}

store::Item Excerpt(std::string_view term, const Message& m) {
  const std::string_view body = m.body;
  int64_t position = 0;
  if (!term.empty()) {
    const size_t e = unicode::ToLower(body).find(term);
    if (e != std::string::npos) position = StoredOffset(body, e);
  }
  int64_t start = position - kExcerptLead;
  if (start <= 0) start = 0;
  start = SequenceStart(body, start);
  int64_t end = start + kExcerptBytes;
  if (end > static_cast<int64_t>(body.size())) end = body.size();
  end = SequenceStart(body, end);

  store::Item item;
  item.id = m.id;
  item.kind = kKindEvidence;
  item.text = std::string(body.substr(start, end - start));
  item.conditions = kExcerptConditions;
  item.authority = m.role + kExcerptAuthoritySuffix;
  item.status = kExcerptStatus;
  item.evidence = std::vector<store::Ref>{{m.id, m.hash, start, end}};
  return item;
}

Result<SearchResult> Search(store::Store& st, const store::Scope& scope,
                            bool current_context, const Query& query) {
  SearchResult r;
  r.scope = scope;
  r.code = kCodeOk;
  r.estimate = kEstimateNote;
  ASSIGN_OR_RETURN(r.revision, st.Revision());

  if (!query.intent.empty() && query.intent != kIntentCurrent) {
    return Error(kAsOfUnavailable);
  }
  const std::vector<std::string> words = Terms(query.query);
  if (words.empty() || words.size() > kMaxTerms ||
      CodePoints(query.query) > kMaxQueryCodePoints) {
    return Error(kBadQuery);
  }
  const int64_t limit = query.limit == 0 ? kDefaultLimit : query.limit;
  if (limit < 1 || limit > kMaxLimit) return Error(kBadLimit);
  r.budget = query.budget == 0 ? kDefaultBudget : query.budget;
  if (r.budget < kMinBudget || r.budget > kMaxBudget) return Error(kBadBudget);

  std::set<std::string> seen;
  store::Database& db = *st.data();
  // Scans load up to 10500 messages; the reader keeps its statements prepared.
  MessageReader reader(st);

  if (current_context) {
    ASSIGN_OR_RETURN(
        std::vector<std::string> latest,
        store::Ids(db, kLatestUserSql, {scope.project, scope.environment}));
    if (latest.size() > kLatestWindow) {
      r.gaps.push_back(kGapLatestWindow);
      latest.resize(kLatestWindow);
    }
    for (const std::string& id : latest) {
      if (r.items.size() >= kLatestItems) break;
      auto m = reader.Load(scope, id);
      if (!m.ok()) {
        if (m.status().IsUnavailable()) continue;
        return m.status();
      }
      r.items.push_back(Excerpt(words.front(), *m));
      seen.insert(id);
    }
    r.gaps.push_back(kGapLatestNote);
  }

  std::string condition;
  std::vector<store::Arg> args{scope.project, scope.environment};
  for (const std::string& t : words) {
    condition += kTermCondition;
    args.emplace_back(t);
  }
  ASSIGN_OR_RETURN(
      std::vector<std::string> claim_ids,
      store::Ids(db, std::string(kClaimSql) + condition + kClaimOrder, args));
  std::optional<MessageWindow> found;
  if (const index::RecallIndex* recall_index = index::RecallIndex::Of(st)) {
    ASSIGN_OR_RETURN(
        found, IndexedWindow(db, *recall_index, scope, words, condition, args));
  } else {
    ASSIGN_OR_RETURN(
        std::vector<std::string> ids,
        store::Ids(db, std::string(kMessageSql) + condition + kMessageOrder,
                   args));
    found.emplace(std::move(ids));
  }
  MessageWindow& message_ids = *found;
  if (claim_ids.size() > kClaimWindow || message_ids.size() > kMessageWindow) {
    r.gaps.push_back(kGapSearchWindow);
  }
  if (claim_ids.size() > kClaimWindow) claim_ids.resize(kClaimWindow);
  if (message_ids.size() > kMessageWindow) message_ids.resize(kMessageWindow);

  int64_t count = 0;
  for (const std::string& id : claim_ids) {
    if (count >= limit) break;
    auto c = LoadClaim(st, scope, id);
    if (!c.ok()) {
      if (c.status().IsUnavailable()) continue;
      return c.status();
    }
    if (!Matches(c->text, words)) continue;
    r.items.push_back(std::move(c).value());
    ++count;
  }
  for (size_t i = 0; i < message_ids.size(); ++i) {
    if (count >= limit) break;
    ASSIGN_OR_RETURN(const std::string id, message_ids.id(db, i));
    if (seen.count(id) != 0) continue;
    auto m = reader.Load(scope, id);
    if (!m.ok()) {
      if (m.status().IsUnavailable()) continue;
      return m.status();
    }
    if (!Matches(m->body, words)) continue;
    r.items.push_back(Excerpt(words.front(), *m));
    ++count;
  }
  r.gaps.push_back(kGapKeywordNote);

  for (const store::Item& item : r.items) {
    r.estimated_tokens += static_cast<int64_t>(json::Encode(item).size());
  }
  if (r.budget < r.estimated_tokens) {
    r.code = kCodeBudgetTooSmall;
    r.gaps.push_back(kGapBudgetPrefix + std::to_string(r.estimated_tokens) +
                     kGapBudgetSuffix);
    for (store::Item& item : r.items) {
      item.text.clear();
      item.verification.clear();
    }
  }
  return r;
}

}  // namespace vantorel::hub::query
