#include "sqlite_schema.hpp"

#include <iterator>
#include <stdexcept>
#include <string>

#include "store.hpp"

namespace quillet::sqlite {

namespace {

// Each entry moves the schema one version forward; a database is brought up to the last one on start.
const char* const kMigrations[] = {
    R"sql(
    CREATE TABLE accounts (
      id TEXT PRIMARY KEY,
      phone TEXT NOT NULL UNIQUE,
      password_hash TEXT NOT NULL,
      disabled INTEGER NOT NULL DEFAULT 0,
      created_at TEXT NOT NULL
    );
    CREATE TABLE sessions (
      id TEXT PRIMARY KEY,
      account_id TEXT NOT NULL REFERENCES accounts(id),
      token_hash TEXT NOT NULL UNIQUE,
      created_at TEXT NOT NULL,
      revoked_at TEXT
    );
    CREATE INDEX sessions_by_account ON sessions(account_id);
    CREATE TABLE documents (
      id TEXT PRIMARY KEY,
      account_id TEXT NOT NULL REFERENCES accounts(id),
      title TEXT NOT NULL,
      content TEXT NOT NULL,
      type TEXT NOT NULL,
      created_at TEXT NOT NULL,
      updated_at TEXT NOT NULL
    );
    CREATE INDEX documents_by_account ON documents(account_id, updated_at DESC);
    CREATE TABLE clipboard (
      account_id TEXT PRIMARY KEY REFERENCES accounts(id),
      id TEXT NOT NULL,
      content TEXT NOT NULL,
      source_device_id TEXT NOT NULL,
      created_at TEXT NOT NULL,
      expires_at TEXT NOT NULL
    );
    CREATE TABLE feedback (
      id TEXT PRIMARY KEY,
      account_id TEXT NOT NULL REFERENCES accounts(id),
      content TEXT NOT NULL,
      reply TEXT NOT NULL DEFAULT '',
      read INTEGER NOT NULL DEFAULT 0,
      created_at TEXT NOT NULL,
      replied_at TEXT NOT NULL DEFAULT ''
    );
    CREATE INDEX feedback_by_account ON feedback(account_id, created_at DESC);
    )sql",
    // No reference to documents: a deleted document's versions stay until they are too old.
    R"sql(
    CREATE TABLE document_versions (
      document_id TEXT NOT NULL,
      number INTEGER NOT NULL,
      account_id TEXT NOT NULL REFERENCES accounts(id),
      title TEXT NOT NULL,
      content TEXT NOT NULL,
      type TEXT NOT NULL,
      updated_at TEXT NOT NULL,
      replaced_at TEXT NOT NULL,
      PRIMARY KEY (document_id, number)
    );
    CREATE INDEX document_versions_by_age ON document_versions(replaced_at);
    )sql",
    // A document's texts, its current one and its versions, are rows of one ring per document: a save writes
    // its new text over the oldest and leaves the text it replaces where it is, so no save copies a text. The
    // document row names its current text (`number`, in `slot`) and the ring's size (`ring`; 0: laid out by
    // number, as an older store or a copy left it, until its next save).
    R"sql(
    CREATE TABLE document_texts (
      document_id TEXT NOT NULL,
      slot INTEGER NOT NULL,
      number INTEGER NOT NULL,
      account_id TEXT NOT NULL REFERENCES accounts(id),
      type TEXT NOT NULL,
      -- Set when the text was replaced other than by the next number (its document deleted, or an older store).
      title TEXT,
      updated_at TEXT,
      replaced_at TEXT,
      -- The title and time the previous number had when this text replaced it; NULL once that one is gone.
      prev_title TEXT,
      prev_updated_at TEXT,
      saved_at TEXT,
      content TEXT NOT NULL,
      PRIMARY KEY (document_id, slot)
    );
    CREATE INDEX document_texts_by_saved ON document_texts(saved_at) WHERE saved_at IS NOT NULL;
    CREATE INDEX document_texts_by_replaced ON document_texts(replaced_at) WHERE replaced_at IS NOT NULL;
    INSERT INTO document_texts (document_id, slot, number, account_id, type, title, updated_at, replaced_at, content)
      SELECT document_id, number, number, account_id, type, title, updated_at, replaced_at, content
      FROM document_versions;
    ALTER TABLE documents ADD COLUMN number INTEGER NOT NULL DEFAULT 1;
    ALTER TABLE documents ADD COLUMN slot INTEGER NOT NULL DEFAULT -1;
    ALTER TABLE documents ADD COLUMN ring INTEGER NOT NULL DEFAULT 0;
    UPDATE documents SET number = 1 +
      COALESCE((SELECT MAX(v.number) FROM document_versions v WHERE v.document_id = documents.id), 0);
    INSERT INTO document_texts (document_id, slot, number, account_id, type, content)
      SELECT id, -1, number, account_id, type, content FROM documents;
    ALTER TABLE documents DROP COLUMN content;
    DROP TABLE document_versions;
    )sql",
    R"sql(
    ALTER TABLE documents ADD COLUMN revision INTEGER NOT NULL DEFAULT 1;
    )sql",
    // Each text keeps its size, so that lists read no text, and a deleted document's last text what the
    // document needs to come back. The content stays the last column (reading a column after it would read
    // its overflow pages), so the texts move to a table of the new shape. A document deleted before kept no
    // revision or creation time: the number of its last text and that text's time stand in.
    R"sql(
    CREATE TABLE texts (
      document_id TEXT NOT NULL,
      slot INTEGER NOT NULL,
      number INTEGER NOT NULL,
      account_id TEXT NOT NULL REFERENCES accounts(id),
      type TEXT NOT NULL,
      title TEXT,
      updated_at TEXT,
      replaced_at TEXT,
      prev_title TEXT,
      prev_updated_at TEXT,
      saved_at TEXT,
      size INTEGER NOT NULL,
      -- Set on a deleted document's last text only: the revision the document had, and when it was created.
      deleted_revision INTEGER,
      created_at TEXT,
      content TEXT NOT NULL,
      PRIMARY KEY (document_id, slot)
    );
    INSERT INTO texts
      SELECT document_id, slot, number, account_id, type, title, updated_at, replaced_at, prev_title,
        prev_updated_at, saved_at, code_points(content), CASE WHEN last THEN number END,
        CASE WHEN last THEN updated_at END, content
      FROM (SELECT *, NOT EXISTS (SELECT 1 FROM documents d WHERE d.id = t.document_id) AND
              t.number = (SELECT MAX(m.number) FROM document_texts m WHERE m.document_id = t.document_id) AS last
            FROM document_texts t);
    DROP TABLE document_texts;
    ALTER TABLE texts RENAME TO document_texts;
    CREATE INDEX document_texts_by_saved ON document_texts(saved_at) WHERE saved_at IS NOT NULL;
    CREATE INDEX document_texts_by_replaced ON document_texts(replaced_at) WHERE replaced_at IS NOT NULL;
    CREATE INDEX document_texts_deleted ON document_texts(account_id, replaced_at) WHERE deleted_revision IS NOT NULL;
    )sql",
    // When each session was last in use, for its idle expiry; NULL for a session begun before this, which
    // counts as in use when it is next seen.
    R"sql(
    ALTER TABLE sessions ADD COLUMN last_used_at TEXT;
    )sql",
    // What each account holds, for its quota: each text keeps its bytes (before the content, which stays the last
    // column, so the texts move to a table of the new shape), and triggers keep every account's sum and its count
    // of documents in step with every write, whichever statement makes it.
    R"sql(
    CREATE TABLE texts (
      document_id TEXT NOT NULL,
      slot INTEGER NOT NULL,
      number INTEGER NOT NULL,
      account_id TEXT NOT NULL REFERENCES accounts(id),
      type TEXT NOT NULL,
      title TEXT,
      updated_at TEXT,
      replaced_at TEXT,
      prev_title TEXT,
      prev_updated_at TEXT,
      saved_at TEXT,
      size INTEGER NOT NULL,
      deleted_revision INTEGER,
      created_at TEXT,
      bytes INTEGER NOT NULL,
      content TEXT NOT NULL,
      PRIMARY KEY (document_id, slot)
    );
    INSERT INTO texts
      SELECT document_id, slot, number, account_id, type, title, updated_at, replaced_at, prev_title, prev_updated_at,
        saved_at, size, deleted_revision, created_at, length(CAST(content AS BLOB)), content
      FROM document_texts;
    DROP TABLE document_texts;
    ALTER TABLE texts RENAME TO document_texts;
    CREATE INDEX document_texts_by_saved ON document_texts(saved_at) WHERE saved_at IS NOT NULL;
    CREATE INDEX document_texts_by_replaced ON document_texts(replaced_at) WHERE replaced_at IS NOT NULL;
    CREATE INDEX document_texts_deleted ON document_texts(account_id, replaced_at) WHERE deleted_revision IS NOT NULL;
    CREATE INDEX document_texts_by_account ON document_texts(account_id);
    CREATE TABLE account_usage (
      account_id TEXT PRIMARY KEY REFERENCES accounts(id),
      bytes INTEGER NOT NULL DEFAULT 0,
      documents INTEGER NOT NULL DEFAULT 0
    );
    INSERT INTO account_usage (account_id, bytes, documents)
      SELECT a.id, (SELECT COALESCE(SUM(t.bytes), 0) FROM document_texts t WHERE t.account_id = a.id),
        (SELECT COUNT(*) FROM documents d WHERE d.account_id = a.id)
      FROM accounts a;
    CREATE TRIGGER text_added AFTER INSERT ON document_texts BEGIN
      INSERT INTO account_usage (account_id, bytes) VALUES (NEW.account_id, NEW.bytes)
        ON CONFLICT (account_id) DO UPDATE SET bytes = bytes + excluded.bytes;
    END;
    CREATE TRIGGER text_removed AFTER DELETE ON document_texts BEGIN
      UPDATE account_usage SET bytes = bytes - OLD.bytes WHERE account_id = OLD.account_id;
    END;
    CREATE TRIGGER text_replaced AFTER UPDATE OF bytes ON document_texts BEGIN
      UPDATE account_usage SET bytes = bytes + NEW.bytes - OLD.bytes WHERE account_id = NEW.account_id;
    END;
    CREATE TRIGGER document_added AFTER INSERT ON documents BEGIN
      INSERT INTO account_usage (account_id, documents) VALUES (NEW.account_id, 1)
        ON CONFLICT (account_id) DO UPDATE SET documents = documents + 1;
    END;
    CREATE TRIGGER document_removed AFTER DELETE ON documents BEGIN
      UPDATE account_usage SET documents = documents - 1 WHERE account_id = OLD.account_id;
    END;
    )sql",
    // Operators read every account's feedback a page at a time, newest first.
    R"sql(
    CREATE INDEX feedback_by_time ON feedback(created_at, id);
    )sql",
};

// code_points(text): what text_size() counts, for a migration that sizes the texts already stored.
void code_points(sqlite3_context* context, int, sqlite3_value** args) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(args[0]));
  const auto n = static_cast<std::size_t>(sqlite3_value_bytes(args[0]));
  sqlite3_result_int64(context, p ? text_size(std::string_view(p, n)) : 0);
}
}  // namespace

void migrate(Connection& db) {
  if (sqlite3_create_function_v2(db.raw(), "code_points", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                 nullptr, code_points, nullptr, nullptr, nullptr) != SQLITE_OK)
    fail(db.raw(), "create function");
  long long version = 0;
  {
    auto s = db.prepare("PRAGMA user_version");
    if (s.step()) version = s.integer(0);
  }
  const long long target = std::size(kMigrations);
  if (version > target)
    throw std::runtime_error("the database was written by a newer quillet-service (schema " + std::to_string(version) +
                             ")");
  for (; version < target; ++version) {
    db.exec("BEGIN IMMEDIATE");
    try {
      db.exec(kMigrations[version]);
      db.exec(("PRAGMA user_version = " + std::to_string(version + 1)).c_str());
      db.exec("COMMIT");
    } catch (...) {
      db.exec("ROLLBACK");
      throw;
    }
  }
}

}  // namespace quillet::sqlite
