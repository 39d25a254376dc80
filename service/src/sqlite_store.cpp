// The SQLite store's queries: one service instance alone uses the file. A document's texts are kept as a ring
// of rows per document (see the schema), so that a save writes its text once and copies none.
#include "sqlite_store.hpp"

#include <algorithm>
#include <stdexcept>

namespace quillet {

namespace {

using namespace sqlite;

// A text's size in bytes, as the quota counts it.
long long bytes(std::string_view text) {
  return static_cast<long long>(text.size());
}

class SqliteStore final : public Store {
 public:
  explicit SqliteStore(Connection& db) : db_(db) {}

  Auth authenticate(const std::string& token_hash) override {
    auto s = prepare(
        "SELECT s.id, s.revoked_at, a.id, a.phone, a.disabled, s.created_at, s.last_used_at FROM sessions s "
        "JOIN accounts a ON a.id = s.account_id WHERE s.token_hash = ?");
    s.bind(1, token_hash);
    Auth auth;
    if (!s.step()) return auth;
    auth.session_id = s.text(0);
    auth.account_id = s.text(2);
    auth.phone = s.text(3);
    auth.created_at = s.text(5);
    auth.last_used_at = s.text(6);
    auth.kind = !s.text(1).empty() ? Auth::Kind::Revoked : s.integer(4) ? Auth::Kind::Disabled : Auth::Kind::Ok;
    return auth;
  }

  std::optional<Account> account_by_phone(const std::string& phone) override {
    auto s = prepare("SELECT id, phone, password_hash, disabled, created_at FROM accounts WHERE phone = ?");
    s.bind(1, phone);
    if (!s.step()) return std::nullopt;
    return Account{s.text(0), s.text(1), s.text(2), s.text(4), s.integer(3) != 0};
  }

  bool insert_account(const Account& a) override {
    auto s = prepare(
        "INSERT INTO accounts (id, phone, password_hash, disabled, created_at) VALUES (?, ?, ?, 0, ?) "
        "ON CONFLICT(phone) DO NOTHING");
    s.bind(1, a.id).bind(2, a.phone).bind(3, a.password_hash).bind(4, a.created_at);
    s.step();
    return s.changes() == 1;
  }

  void insert_session(const std::string& id, const std::string& account_id, const std::string& token_hash,
                      const std::string& at) override {
    auto s =
        prepare("INSERT INTO sessions (id, account_id, token_hash, created_at, last_used_at) VALUES (?, ?, ?, ?, ?4)");
    s.bind(1, id).bind(2, account_id).bind(3, token_hash).bind(4, at);
    s.step();
  }

  void revoke_session(const std::string& session_id, const std::string& at) override {
    auto s = prepare("UPDATE sessions SET revoked_at = ? WHERE id = ? AND revoked_at IS NULL");
    s.bind(1, at).bind(2, session_id);
    s.step();
  }

  void touch_session(const std::string& session_id, const std::string& at) override {
    auto s = prepare("UPDATE sessions SET last_used_at = ? WHERE id = ?");
    s.bind(1, at).bind(2, session_id);
    s.step();
  }

  void revoke_sessions(const std::string& account_id, const std::string& at) override {
    auto s = prepare("UPDATE sessions SET revoked_at = ? WHERE account_id = ? AND revoked_at IS NULL");
    s.bind(1, at).bind(2, account_id);
    s.step();
  }

  void set_disabled(const std::string& account_id, bool disabled) override {
    auto s = prepare("UPDATE accounts SET disabled = ? WHERE id = ?");
    s.bind(1, disabled ? 1LL : 0LL).bind(2, account_id);
    s.step();
  }

  static DocumentRecord read_document(const Stmt& s) {
    return DocumentRecord{s.text(0), s.text(1), s.text(2), s.text(3), s.text(4), s.text(5), s.integer(6)};
  }

  std::vector<std::string> document_ids(const std::string& account_id) override {
    auto s = prepare("SELECT id FROM documents WHERE account_id = ? ORDER BY updated_at DESC, rowid DESC");
    s.bind(1, account_id);
    std::vector<std::string> out;
    while (s.step()) out.push_back(s.text(0));
    return out;
  }

  std::optional<DocumentRecord> document(const std::string& account_id, const std::string& id) override {
    auto s = prepare(
        "SELECT d.id, d.title, t.content, d.type, d.created_at, d.updated_at, d.revision FROM documents d "
        "JOIN document_texts t ON t.document_id = d.id AND t.slot = d.slot WHERE d.id = ? AND d.account_id = ?");
    s.bind(1, id).bind(2, account_id);
    if (!s.step()) return std::nullopt;
    return read_document(s);
  }

  std::optional<OwnedDocument> document_by_id(const std::string& id) override {
    auto s = prepare(
        "SELECT d.id, d.title, t.content, d.type, d.created_at, d.updated_at, d.revision, d.account_id "
        "FROM documents d JOIN document_texts t ON t.document_id = d.id AND t.slot = d.slot WHERE d.id = ?");
    s.bind(1, id);
    if (!s.step()) return std::nullopt;
    return OwnedDocument{s.text(7), read_document(s)};
  }

  void insert_document(const std::string& account_id, const DocumentRecord& d) override {
    {
      auto s = prepare(
          "INSERT INTO documents (id, account_id, title, type, created_at, updated_at, number, slot, ring) "
          "VALUES (?, ?, ?, ?, ?, ?, 1, 0, 1)");
      s.bind(1, d.id).bind(2, account_id).bind(3, d.title).bind(4, d.type);
      s.bind(5, d.created_at).bind(6, d.updated_at);
      s.step();
    }
    auto s = prepare(
        "INSERT INTO document_texts (document_id, slot, number, account_id, type, size, bytes, content) "
        "VALUES (?, 0, 1, ?, ?, ?, ?, ?)");
    s.bind(1, d.id).bind(2, account_id).bind(3, d.type).bind(4, text_size(d.content)).bind(5, bytes(d.content));
    s.bind(6, d.content);
    s.step();
  }

  // One writer at a time: the revision read here stays the document's until this transaction ends.
  SaveResult save_document(const std::string& account_id, const std::string& id, const std::string& title,
                           const std::optional<std::string>& content, const std::string& at,
                           const VersionLimits& limits, std::optional<long long> base_revision) override {
    long long number = 0, slot = 0, ring = 0;
    bool unchanged = true;
    DocumentRecord doc{id, title, {}, {}, {}, at};
    std::string replaced_title, replaced_updated_at;
    {
      // The stored text is compared here rather than read out: a save's unchanged text is then never copied.
      auto s = prepare(
          "SELECT d.number, d.slot, d.ring, d.type, d.created_at, d.title, d.updated_at, t.content IS ?, d.revision "
          "FROM documents d JOIN document_texts t ON t.document_id = d.id AND t.slot = d.slot "
          "WHERE d.id = ? AND d.account_id = ?");
      if (content)
        s.bind(1, *content);
      else
        s.bind_null(1);
      s.bind(2, id).bind(3, account_id);
      if (!s.step()) return {};
      if (base_revision && *base_revision != s.integer(8)) return SaveResult{document(account_id, id), true};
      number = s.integer(0), slot = s.integer(1), ring = s.integer(2);
      doc.type = s.text(3), doc.created_at = s.text(4);
      replaced_title = s.text(5), replaced_updated_at = s.text(6);
      unchanged = !content || s.integer(7) != 0;
      doc.revision = s.integer(8) + 1;
    }
    if (unchanged) {
      {
        auto s = prepare("UPDATE documents SET title = ?, updated_at = ?, revision = revision + 1 WHERE id = ?");
        s.bind(1, title).bind(2, at).bind(3, id);
        s.step();
      }
      if (content) {
        doc.content = *content;
      } else {
        auto s = prepare("SELECT content FROM document_texts WHERE document_id = ? AND slot = ?");
        s.bind(1, id).bind(2, slot);
        s.step();
        doc.content = s.text(0);
      }
      return SaveResult{std::move(doc)};
    }
    // The ring holds the current text and `max_count` versions; the new text takes the oldest one's slot (a
    // text of the same document, so its account and type stay).
    const long long size = limits.max_count + 1;
    if (ring != size) lay_out_ring(id, number, size);
    ++number;
    slot = number % size;
    {
      auto s = prepare(
          "INSERT INTO document_texts (document_id, slot, number, account_id, type, prev_title, prev_updated_at, "
          "saved_at, size, bytes, content) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (document_id, slot) "
          "DO UPDATE SET number = excluded.number, title = NULL, updated_at = NULL, replaced_at = NULL, "
          "prev_title = excluded.prev_title, prev_updated_at = excluded.prev_updated_at, saved_at = excluded.saved_at, "
          "size = excluded.size, deleted_revision = NULL, created_at = NULL, bytes = excluded.bytes, "
          "content = excluded.content");
      s.bind(1, id).bind(2, slot).bind(3, number).bind(4, account_id).bind(5, doc.type);
      s.bind(6, replaced_title).bind(7, replaced_updated_at).bind(8, at).bind(9, text_size(*content));
      s.bind(10, bytes(*content)).bind(11, *content);
      s.step();
      note_replaced(at);
    }
    {
      auto s = prepare(
          "UPDATE documents SET title = ?, updated_at = ?, number = ?, slot = ?, revision = revision + 1 WHERE id = ?");
      s.bind(1, title).bind(2, at).bind(3, number).bind(4, slot).bind(5, id);
      s.step();
    }
    prune_by_age(limits.keep_after);
    // The new text is the caller's own: reading it back would only copy it once more.
    doc.content = *content;
    return SaveResult{std::move(doc)};
  }

  bool delete_document(const std::string& account_id, const std::string& id, const std::string& at,
                       const VersionLimits& limits) override {
    db_.frees_room = true;
    long long number = 0, slot = 0;
    {
      auto s = prepare(
          "SELECT number, slot, title, updated_at, revision, created_at FROM documents "
          "WHERE id = ? AND account_id = ?");
      s.bind(1, id).bind(2, account_id);
      if (!s.step()) return false;
      number = s.integer(0), slot = s.integer(1);
      // Its last text stays as a version; with no document to name its title and time, the text keeps them,
      // and what the document needs to come back.
      auto keep = prepare(
          "UPDATE document_texts SET title = ?, updated_at = ?, replaced_at = ?, deleted_revision = ?, created_at = ? "
          "WHERE document_id = ? AND slot = ?");
      keep.bind(1, s.text(2)).bind(2, s.text(3)).bind(3, at).bind(4, s.integer(4)).bind(5, s.text(5));
      keep.bind(6, id).bind(7, slot);
      keep.step();
      note_replaced(at);
    }
    {
      auto s = prepare("DELETE FROM document_texts WHERE document_id = ? AND number <= ?");
      s.bind(1, id).bind(2, number - limits.max_count);
      s.step();
    }
    {
      auto s = prepare("DELETE FROM documents WHERE id = ?");
      s.bind(1, id);
      s.step();
    }
    prune_by_age(limits.keep_after);
    return true;
  }

  std::vector<DocumentVersion> versions(const std::string& document_id) override {
    auto s = prepare(
        "SELECT number, account_id, type, '', title, updated_at, replaced_at, prev_title, prev_updated_at, saved_at, "
        "size, deleted_revision, created_at FROM document_texts WHERE document_id = ? ORDER BY number DESC");
    s.bind(1, document_id);
    return read_versions(s, document_id);
  }

  std::optional<DocumentVersion> version(const std::string& document_id, long long number) override {
    // Its own text and the next newer one, which names its title and times unless it keeps them itself.
    auto s = prepare(
        "SELECT number, account_id, type, content, title, updated_at, replaced_at, prev_title, prev_updated_at, "
        "saved_at, size, deleted_revision, created_at FROM document_texts WHERE document_id = ?1 "
        "AND number IN (?2, ?2 + 1) ORDER BY number DESC");
    s.bind(1, document_id).bind(2, number);
    for (auto& v : read_versions(s, document_id))
      if (v.number == number) return std::move(v);
    return std::nullopt;
  }

  bool has_document(const std::string& account_id, const std::string& id) override {
    auto s = prepare("SELECT 1 FROM documents WHERE id = ? AND account_id = ?");
    s.bind(1, id).bind(2, account_id);
    return s.step();
  }

  std::vector<DeletedDocument> deleted_documents(const std::string& account_id,
                                                 const std::string& keep_after) override {
    auto s = prepare(
        "SELECT document_id, title, type, replaced_at, size FROM document_texts WHERE account_id = ? "
        "AND deleted_revision IS NOT NULL AND replaced_at >= ? ORDER BY replaced_at DESC, document_id");
    s.bind(1, account_id).bind(2, keep_after);
    std::vector<DeletedDocument> out;
    while (s.step()) out.push_back(DeletedDocument{s.text(0), s.text(1), s.text(2), s.text(3), s.integer(4)});
    return out;
  }

  // The last text becomes the current one again, where it lies; the document is laid out as a ring at its
  // next save.
  std::optional<DocumentRecord> restore_deleted(const std::string& account_id, const std::string& id,
                                                const std::string& at, const std::string& keep_after) override {
    long long slot = 0, number = 0;
    DocumentRecord doc{id, {}, {}, {}, {}, at};
    {
      auto s = prepare(
          "SELECT slot, number, title, type, created_at, deleted_revision, content FROM document_texts "
          "WHERE document_id = ? AND account_id = ? AND deleted_revision IS NOT NULL AND replaced_at >= ?");
      s.bind(1, id).bind(2, account_id).bind(3, keep_after);
      if (!s.step()) return std::nullopt;
      slot = s.integer(0), number = s.integer(1);
      doc.title = s.text(2), doc.type = s.text(3), doc.created_at = s.is_null(4) ? at : s.text(4);
      doc.revision = s.integer(5) + 1;
      doc.content = s.text(6);
    }
    {
      auto s = prepare(
          "INSERT INTO documents (id, account_id, title, type, created_at, updated_at, number, slot, ring, revision) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0, ?)");
      s.bind(1, id).bind(2, account_id).bind(3, doc.title).bind(4, doc.type).bind(5, doc.created_at).bind(6, at);
      s.bind(7, number).bind(8, slot).bind(9, doc.revision);
      s.step();
    }
    auto s = prepare(
        "UPDATE document_texts SET title = NULL, updated_at = NULL, replaced_at = NULL, deleted_revision = NULL, "
        "created_at = NULL WHERE document_id = ? AND slot = ?");
    s.bind(1, id).bind(2, slot);
    s.step();
    return doc;
  }

  std::vector<std::string> purge_deleted(const std::string& account_id, const std::string& id) override {
    db_.frees_room = true;
    std::vector<std::string> ids;
    {
      auto s = id.empty() ? prepare(
                                "SELECT document_id FROM document_texts WHERE account_id = ? "
                                "AND deleted_revision IS NOT NULL")
                          : prepare(
                                "SELECT document_id FROM document_texts WHERE account_id = ? "
                                "AND deleted_revision IS NOT NULL AND document_id = ?");
      s.bind(1, account_id);
      if (!id.empty()) s.bind(2, id);
      while (s.step()) ids.push_back(s.text(0));
    }
    for (const auto& gone : ids) {
      auto s = prepare("DELETE FROM document_texts WHERE document_id = ?");
      s.bind(1, gone);
      s.step();
    }
    if (!ids.empty()) db_.checkpoint_after_commit();
    return ids;
  }

  Usage usage(const std::string& account_id) override {
    auto s = prepare("SELECT bytes, documents FROM account_usage WHERE account_id = ?");
    s.bind(1, account_id);
    if (!s.step()) return {};
    return Usage{s.integer(0), s.integer(1)};
  }

  // Oldest first. A text dropped takes its document's older ones with it, so each document keeps its newest
  // texts, every one beside the newer text that names its title and time.
  void prune_versions(const std::string& account_id, long long wanted) override {
    std::vector<std::pair<std::string, long long>> doomed;  // a document, and the newest of its texts to drop
    {
      auto s = prepare(
          "SELECT t.document_id, t.number, t.bytes FROM document_texts t WHERE t.account_id = ? "
          "AND t.deleted_revision IS NULL AND NOT EXISTS "
          "(SELECT 1 FROM documents d WHERE d.id = t.document_id AND d.number = t.number) "
          "ORDER BY COALESCE(t.saved_at, t.updated_at), t.document_id, t.number");
      s.bind(1, account_id);
      for (long long freed = 0; freed < wanted && s.step(); freed += s.integer(2))
        doomed.emplace_back(s.text(0), s.integer(1));
    }
    for (const auto& [id, number] : doomed) {
      auto s = prepare(
          "DELETE FROM document_texts WHERE document_id = ?1 AND number <= ?2 AND deleted_revision IS NULL "
          "AND NOT EXISTS (SELECT 1 FROM documents d WHERE d.id = ?1 AND d.number = document_texts.number)");
      s.bind(1, id).bind(2, number);
      s.step();
    }
  }

  std::optional<ClipboardRecord> clipboard(const std::string& account_id) override {
    auto s =
        prepare("SELECT id, content, source_device_id, created_at, expires_at FROM clipboard WHERE account_id = ?");
    s.bind(1, account_id);
    if (!s.step()) return std::nullopt;
    return ClipboardRecord{s.text(0), s.text(1), s.text(2), s.text(3), s.text(4)};
  }

  void put_clipboard(const std::string& account_id, const ClipboardRecord& c) override {
    auto s = prepare(
        "INSERT INTO clipboard (account_id, id, content, source_device_id, created_at, expires_at) "
        "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(account_id) DO UPDATE SET id = excluded.id, "
        "content = excluded.content, source_device_id = excluded.source_device_id, "
        "created_at = excluded.created_at, expires_at = excluded.expires_at");
    s.bind(1, account_id).bind(2, c.id).bind(3, c.content).bind(4, c.source_device_id);
    s.bind(5, c.created_at).bind(6, c.expires_at);
    s.step();
  }

  // What read_feedback() reads, followed by a condition.
  static constexpr const char* kFeedbackColumns =
      "SELECT f.id, f.account_id, a.phone, f.content, f.reply, f.created_at, f.replied_at, f.read "
      "FROM feedback f JOIN accounts a ON a.id = f.account_id WHERE ";

  static FeedbackRecord read_feedback(const Stmt& s) {
    FeedbackRecord f{s.text(0), s.text(1), s.text(2), s.text(3), s.text(4), s.text(5), s.text(6)};
    f.read = s.integer(7) != 0;
    return f;
  }

  void insert_feedback(const FeedbackRecord& f) override {
    auto s = prepare("INSERT INTO feedback (id, account_id, content, created_at) VALUES (?, ?, ?, ?)");
    s.bind(1, f.id).bind(2, f.account_id).bind(3, f.content).bind(4, f.created_at);
    s.step();
  }

  std::vector<FeedbackRecord> feedback(const std::string& account_id) override {
    static const std::string by_account =
        kFeedbackColumns + std::string("f.account_id = ? ORDER BY f.created_at DESC, f.rowid DESC");
    auto s = prepare(by_account.c_str());
    s.bind(1, account_id);
    std::vector<FeedbackRecord> out;
    while (s.step()) out.push_back(read_feedback(s));
    return out;
  }

  std::vector<FeedbackRecord> feedback_page(const std::optional<FeedbackCursor>& after, std::size_t limit) override {
    // A time past every stamp stands for "from the newest".
    static const std::string page =
        kFeedbackColumns + std::string("(f.created_at, f.id) < (?, ?) ORDER BY f.created_at DESC, f.id DESC LIMIT ?");
    auto s = prepare(page.c_str());
    s.bind(1, after ? after->created_at : "~").bind(2, after ? after->id : "");
    s.bind(3, static_cast<long long>(limit));
    std::vector<FeedbackRecord> out;
    while (s.step()) out.push_back(read_feedback(s));
    return out;
  }

  FeedbackCounts feedback_counts(const std::string& account_id, const std::string& since) override {
    auto s = prepare(
        "SELECT COALESCE(SUM(reply = ''), 0), COALESCE(SUM(created_at >= ?), 0) FROM feedback WHERE account_id = ?");
    s.bind(1, since).bind(2, account_id);
    s.step();
    return {s.integer(0), s.integer(1)};
  }

  long long unread_feedback(const std::string& account_id) override {
    auto s = prepare("SELECT COUNT(*) FROM feedback WHERE account_id = ? AND reply <> '' AND read = 0");
    s.bind(1, account_id);
    s.step();
    return s.integer(0);
  }

  void mark_feedback_read(const std::string& account_id) override {
    auto s = prepare("UPDATE feedback SET read = 1 WHERE account_id = ? AND reply <> '' AND read = 0");
    s.bind(1, account_id);
    s.step();
  }

  std::optional<FeedbackRecord> reply_feedback(const std::string& id, const std::string& reply,
                                               const std::string& at) override {
    {
      auto s = prepare("UPDATE feedback SET reply = ?, replied_at = ?, read = 0 WHERE id = ?");
      s.bind(1, reply).bind(2, at).bind(3, id);
      s.step();
      if (s.changes() != 1) return std::nullopt;
    }
    return feedback_item(id);
  }

  std::optional<FeedbackRecord> feedback_item(const std::string& id) override {
    static const std::string by_id = kFeedbackColumns + std::string("f.id = ?");
    auto s = prepare(by_id.c_str());
    s.bind(1, id);
    if (!s.step()) return std::nullopt;
    return read_feedback(s);
  }

  void each_row(Table table, const std::function<void(const Row&)>& row) override {
    if (table == Table::DocumentVersions) return each_version(row);
    Owned s(db_.raw(), table == Table::Documents
                           ? "SELECT d.id, d.account_id, d.title, t.content, d.type, d.created_at, "
                             "d.updated_at, d.revision, t.size FROM documents d JOIN document_texts t "
                             "ON t.document_id = d.id AND t.slot = d.slot ORDER BY d.rowid"
                           : select_all_sql(table, "rowid"));
    const std::size_t n = shape(table).columns.size();
    Row r(n);
    while (s.stmt->step()) {
      for (std::size_t i = 0; i < n; ++i) r[i] = s.stmt->text(static_cast<int>(i));
      row(r);
    }
  }

  // A copy's texts are laid out by number (the current one in slot -1, each version in the slot of its
  // number, keeping its own title and times); each document's next save lays them out as its ring.
  // Documents come before their versions (`kTables`), which number the current text on after them.
  void insert_row(Table table, const Row& row) override {
    if (table == Table::Documents) {
      Owned d(db_.raw(),
              "INSERT INTO documents (id, account_id, title, type, created_at, updated_at, number, slot, ring, "
              "revision) VALUES (?, ?, ?, ?, ?, ?, 1, -1, 0, ?)");
      d.stmt->bind(1, row[0]).bind(2, row[1]).bind(3, row[2]).bind(4, row[4]).bind(5, row[5]).bind(6, row[6]);
      d.stmt->bind(7, std::stoll(row[7])).step();
      Owned t(db_.raw(),
              "INSERT INTO document_texts (document_id, slot, number, account_id, type, size, bytes, content) "
              "VALUES (?, -1, 1, ?, ?, ?, ?, ?)");
      t.stmt->bind(1, row[0]).bind(2, row[1]).bind(3, row[4]).bind(4, std::stoll(row[8])).bind(5, bytes(row[3]));
      t.stmt->bind(6, row[3]).step();
      return;
    }
    if (table == Table::DocumentVersions) {
      const long long number = std::stoll(row[1]);
      if (number < 1) throw std::runtime_error("a version numbered " + row[1]);
      Owned v(db_.raw(),
              "INSERT INTO document_texts (document_id, slot, number, account_id, title, content, type, updated_at, "
              "replaced_at, size, deleted_revision, created_at, bytes) "
              "VALUES (?1, ?2, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
      v.stmt->bind(1, row[0]).bind(2, number).bind(3, row[2]).bind(4, row[3]).bind(5, row[4]).bind(6, row[5]);
      v.stmt->bind(7, row[6]).bind(8, row[7]).bind(9, std::stoll(row[8])).bind(12, bytes(row[4]));
      if (row[9].empty())
        v.stmt->bind_null(10).bind_null(11);
      else
        v.stmt->bind(10, std::stoll(row[9])).bind(11, row[10]);
      v.stmt->step();
      note_replaced(row[7]);
      // The current text numbers after every version of its document.
      Owned d(db_.raw(), "UPDATE documents SET number = ?2 + 1 WHERE id = ?1 AND number <= ?2");
      d.stmt->bind(1, row[0]).bind(2, number).step();
      Owned t(db_.raw(),
              "UPDATE document_texts SET number = ?2 + 1 WHERE document_id = ?1 AND slot = -1 AND number <= ?2");
      t.stmt->bind(1, row[0]).bind(2, number).step();
      return;
    }
    Owned s(db_.raw(), insert_sql(table, false));
    const auto& nullables = shape(table).nullables;
    for (std::size_t i = 0; i < row.size(); ++i)
      if (!(row[i].empty() && std::find(nullables.begin(), nullables.end(), i) != nullables.end()))
        s.stmt->bind(static_cast<int>(i + 1), row[i]);
    s.stmt->step();
  }

  long long count_rows(Table table) override {
    Owned s(db_.raw(), table == Table::DocumentVersions
                           ? "SELECT COUNT(*) FROM document_texts t WHERE NOT EXISTS "
                             "(SELECT 1 FROM documents d WHERE d.id = t.document_id AND d.slot = t.slot)"
                           : std::string("SELECT COUNT(*) FROM ") + shape(table).name);
    s.stmt->step();
    return s.stmt->integer(0);
  }

 private:
  // The versions among a document's texts that `s` reads newest first (number, account_id, type, content,
  // title, updated_at, replaced_at, prev_title, prev_updated_at, saved_at, size, deleted_revision, created_at):
  // every text but the document's current one. A text that does not keep its own title and times takes them
  // from the next newer one, which names those of the text it replaced.
  std::vector<DocumentVersion> read_versions(Stmt& s, const std::string& document_id) {
    std::optional<long long> current;
    {
      auto c = prepare("SELECT number FROM documents WHERE id = ?");
      c.bind(1, document_id);
      if (c.step()) current = c.integer(0);
    }
    std::vector<DocumentVersion> out;
    struct Successor {
      long long number;
      std::string title, updated_at, saved_at;
    };
    std::optional<Successor> newer;
    while (s.step()) {
      const long long number = s.integer(0);
      if (number != current) {
        DocumentVersion v{document_id, s.text(1), number,    s.text(4),     s.text(3),
                          s.text(2),   s.text(5), s.text(6), s.integer(10), s.is_null(11) ? 0 : s.integer(11),
                          s.text(12)};
        if (s.is_null(6) && newer && newer->number == number + 1) {
          v.title = newer->title, v.updated_at = newer->updated_at, v.replaced_at = newer->saved_at;
        }
        out.push_back(std::move(v));
      }
      newer.reset();
      if (!s.is_null(9)) newer = Successor{number, s.text(7), s.text(8), s.text(9)};
    }
    return out;
  }

  // Makes the document's texts a ring of `size` slots, the current text numbered `number`: texts too old to
  // stay once the next save comes are dropped and the rest move to the slot of their number. The moves go
  // through slots below every slot in use, so no two texts ever share one on the way.
  void lay_out_ring(const std::string& id, long long number, long long size) {
    {
      auto s = prepare("DELETE FROM document_texts WHERE document_id = ? AND number <= ?");
      s.bind(1, id).bind(2, number - size);
      s.step();
    }
    {
      auto s = prepare("UPDATE document_texts SET slot = -(?2 + 1) - number % ?2 WHERE document_id = ?1");
      s.bind(1, id).bind(2, size);
      s.step();
    }
    {
      auto s = prepare("UPDATE document_texts SET slot = -(?2 + 1) - slot WHERE document_id = ?1");
      s.bind(1, id).bind(2, size);
      s.step();
    }
    auto s = prepare("UPDATE documents SET ring = ?2, slot = ?3 WHERE id = ?1");
    s.bind(1, id).bind(2, size).bind(3, number % size);
    s.step();
  }

  // Drops every version replaced before `keep_after`: those a later text replaced (found by that text's
  // `saved_at`, which is then cleared, so each is looked at once) and those that keep their own time.
  void prune_by_age(const std::string& keep_after) {
    if (!oldest_replaced_) {
      auto s = prepare(
          "SELECT MIN(t) FROM (SELECT MIN(saved_at) AS t FROM document_texts WHERE saved_at IS NOT NULL "
          "UNION ALL SELECT MIN(replaced_at) FROM document_texts WHERE replaced_at IS NOT NULL)");
      s.step();
      oldest_replaced_ = s.is_null(0) ? std::string("~") : s.text(0);
    }
    if (keep_after <= *oldest_replaced_) return;
    oldest_replaced_.reset();
    {
      auto s = prepare(
          "DELETE FROM document_texts WHERE rowid IN (SELECT p.rowid FROM document_texts n JOIN document_texts p "
          "ON p.document_id = n.document_id AND p.number = n.number - 1 WHERE n.saved_at < ?1)");
      s.bind(1, keep_after);
      s.step();
    }
    {
      auto s = prepare(
          "UPDATE document_texts SET prev_title = NULL, prev_updated_at = NULL, saved_at = NULL WHERE saved_at < ?");
      s.bind(1, keep_after);
      s.step();
    }
    auto s = prepare("DELETE FROM document_texts WHERE replaced_at < ?");
    s.bind(1, keep_after);
    s.step();
  }

  // Every version, document by document, oldest first.
  void each_version(const std::function<void(const Row&)>& row) {
    std::vector<std::string> ids;
    {
      Owned s(db_.raw(), "SELECT document_id FROM document_texts GROUP BY document_id ORDER BY MIN(rowid)");
      while (s.stmt->step()) ids.push_back(s.stmt->text(0));
    }
    for (const auto& id : ids) {
      auto s = prepare(
          "SELECT number, account_id, type, content, title, updated_at, replaced_at, prev_title, prev_updated_at, "
          "saved_at, size, deleted_revision, created_at FROM document_texts WHERE document_id = ? "
          "ORDER BY number DESC");
      s.bind(1, id);
      auto versions = read_versions(s, id);
      for (auto v = versions.rbegin(); v != versions.rend(); ++v)
        row({v->document_id, std::to_string(v->number), v->account_id, v->title, v->content, v->type, v->updated_at,
             v->replaced_at, std::to_string(v->size), v->deleted_revision ? std::to_string(v->deleted_revision) : "",
             v->created_at});
    }
  }

  // A statement run once, for the table-by-table copy; the request path uses the cache instead.
  struct Owned {
    Owned(sqlite3* db, const std::string& sql) : raw(compile(db, sql)) { stmt.emplace(db, raw); }
    ~Owned() {
      stmt.reset();  // resets the statement, which must still exist
      sqlite3_finalize(raw);
    }
    static sqlite3_stmt* compile(sqlite3* db, const std::string& sql) {
      sqlite3_stmt* s = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) fail(db, "prepare");
      return s;
    }
    sqlite3_stmt* raw;
    std::optional<Stmt> stmt;
  };

  // A version replaced at `at` is kept from now on.
  void note_replaced(const std::string& at) {
    if (oldest_replaced_ && at < *oldest_replaced_) oldest_replaced_ = at;
  }

  Stmt prepare(const char* sql) { return db_.prepare(sql); }

  Connection& db_;
  // When the earliest kept version was replaced ("~": none is kept; nullopt: not known), so that a save
  // runs the statements of an age pruning only when some version may be due. Undone writes leave it
  // earlier than the truth, which costs one pruning that finds nothing.
  std::optional<std::string> oldest_replaced_;
};

}  // namespace

std::unique_ptr<Store> sqlite_store(sqlite::Connection& db) {
  return std::make_unique<SqliteStore>(db);
}

}  // namespace quillet
