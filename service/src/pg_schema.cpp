#include "pg_schema.hpp"

#include <iterator>
#include <stdexcept>
#include <string>

namespace quillet::pg {

namespace {

// Each entry moves the schema one version forward; the instance that starts first brings it up to date
// while the others wait on the same lock.
const char* const kMigrations[] = {
    R"sql(
    CREATE TABLE accounts (
      id bytea PRIMARY KEY,
      phone bytea NOT NULL UNIQUE,
      password_hash bytea NOT NULL,
      disabled boolean NOT NULL DEFAULT false,
      created_at bytea NOT NULL
    );
    CREATE TABLE sessions (
      id bytea PRIMARY KEY,
      account_id bytea NOT NULL REFERENCES accounts(id),
      token_hash bytea NOT NULL UNIQUE,
      created_at bytea NOT NULL,
      revoked_at bytea
    );
    CREATE INDEX sessions_by_account ON sessions(account_id);
    CREATE TABLE documents (
      seq bigint GENERATED ALWAYS AS IDENTITY,
      id bytea PRIMARY KEY,
      account_id bytea NOT NULL REFERENCES accounts(id),
      title bytea NOT NULL,
      content bytea NOT NULL,
      type bytea NOT NULL,
      created_at bytea NOT NULL,
      updated_at bytea NOT NULL
    );
    CREATE INDEX documents_by_account ON documents(account_id, updated_at DESC, seq DESC);
    CREATE TABLE clipboard (
      account_id bytea PRIMARY KEY REFERENCES accounts(id),
      id bytea NOT NULL,
      content bytea NOT NULL,
      source_device_id bytea NOT NULL,
      created_at bytea NOT NULL,
      expires_at bytea NOT NULL
    );
    CREATE TABLE feedback (
      seq bigint GENERATED ALWAYS AS IDENTITY,
      id bytea PRIMARY KEY,
      account_id bytea NOT NULL REFERENCES accounts(id),
      content bytea NOT NULL,
      reply bytea NOT NULL DEFAULT '',
      read boolean NOT NULL DEFAULT false,
      created_at bytea NOT NULL,
      replied_at bytea NOT NULL DEFAULT ''
    );
    CREATE INDEX feedback_by_account ON feedback(account_id, created_at DESC, seq DESC);
    CREATE TABLE settings (
      key text PRIMARY KEY,
      value bytea NOT NULL
    );
    )sql",
    // No reference to documents: a deleted document's versions stay until they are too old.
    R"sql(
    CREATE TABLE document_versions (
      document_id bytea NOT NULL,
      number bigint NOT NULL,
      account_id bytea NOT NULL REFERENCES accounts(id),
      title bytea NOT NULL,
      content bytea NOT NULL,
      type bytea NOT NULL,
      updated_at bytea NOT NULL,
      replaced_at bytea NOT NULL,
      PRIMARY KEY (document_id, number)
    );
    CREATE INDEX document_versions_by_age ON document_versions(replaced_at);
    )sql",
    R"sql(
    ALTER TABLE documents ADD COLUMN revision bigint NOT NULL DEFAULT 1;
    )sql",
    // Each text keeps its size, so that lists read no text, and a deleted document's last text what the
    // document needs to come back. A document deleted before kept no revision or creation time: the number of
    // its last text and that text's time stand in. The sizes already stored are counted as text_size() counts
    // them (every byte but UTF-8's continuation bytes), in the bytes' escaped form, where a continuation byte
    // reads "\2oo" (octal) and the text's own backslash "\\", so pairs of backslashes are replaced first.
    R"sql(
    ALTER TABLE documents ADD COLUMN size bigint NOT NULL DEFAULT 0;
    ALTER TABLE document_versions ADD COLUMN size bigint NOT NULL DEFAULT 0;
    ALTER TABLE document_versions ADD COLUMN deleted_revision bigint;
    ALTER TABLE document_versions ADD COLUMN created_at bytea;
    CREATE FUNCTION pg_temp.code_points(t bytea) RETURNS bigint LANGUAGE sql IMMUTABLE AS $$
      SELECT octet_length(t) - (length(e) - length(regexp_replace(e, '\\2[0-7][0-7]', '', 'g'))) / 4
      FROM (SELECT replace(encode(t, 'escape'), '\\', 'x') AS e) escaped
    $$;
    UPDATE documents SET size = pg_temp.code_points(content);
    UPDATE document_versions SET size = pg_temp.code_points(content);
    UPDATE document_versions v SET deleted_revision = v.number, created_at = v.updated_at
      WHERE NOT EXISTS (SELECT 1 FROM documents d WHERE d.id = v.document_id)
      AND v.number = (SELECT max(m.number) FROM document_versions m WHERE m.document_id = v.document_id);
    CREATE INDEX document_versions_deleted ON document_versions(account_id, replaced_at)
      WHERE deleted_revision IS NOT NULL;
    )sql",
    // When each session was last in use, for its idle expiry; NULL for a session begun before this, which
    // counts as in use when it is next seen.
    R"sql(
    ALTER TABLE sessions ADD COLUMN last_used_at bytea;
    )sql",
    // What each account holds, for its quota, kept in step with every write by triggers, whichever statement
    // makes it. octet_length reads a stored text's size without reading the text.
    R"sql(
    CREATE TABLE account_usage (
      account_id bytea PRIMARY KEY REFERENCES accounts(id),
      bytes bigint NOT NULL DEFAULT 0,
      documents bigint NOT NULL DEFAULT 0
    );
    INSERT INTO account_usage (account_id, bytes, documents)
      SELECT a.id,
        (SELECT COALESCE(sum(octet_length(d.content)), 0) FROM documents d WHERE d.account_id = a.id) +
        (SELECT COALESCE(sum(octet_length(v.content)), 0) FROM document_versions v WHERE v.account_id = a.id),
        (SELECT count(*) FROM documents d WHERE d.account_id = a.id)
      FROM accounts a;
    CREATE FUNCTION count_usage() RETURNS trigger LANGUAGE plpgsql AS $$
    DECLARE
      added_bytes bigint := 0;
      added_documents bigint := 0;
      owner bytea;
    BEGIN
      IF TG_OP <> 'DELETE' THEN
        owner := NEW.account_id;
        added_bytes := octet_length(NEW.content);
      END IF;
      IF TG_OP <> 'INSERT' THEN
        owner := OLD.account_id;
        added_bytes := added_bytes - octet_length(OLD.content);
      END IF;
      IF TG_TABLE_NAME = 'documents' AND TG_OP <> 'UPDATE' THEN
        added_documents := CASE WHEN TG_OP = 'INSERT' THEN 1 ELSE -1 END;
      END IF;
      INSERT INTO account_usage AS u (account_id, bytes, documents) VALUES (owner, added_bytes, added_documents)
        ON CONFLICT (account_id) DO UPDATE SET bytes = u.bytes + excluded.bytes, documents = u.documents + excluded.documents;
      RETURN NULL;
    END $$;
    CREATE TRIGGER documents_usage AFTER INSERT OR DELETE OR UPDATE OF content ON documents
      FOR EACH ROW EXECUTE FUNCTION count_usage();
    CREATE TRIGGER versions_usage AFTER INSERT OR DELETE OR UPDATE OF content ON document_versions
      FOR EACH ROW EXECUTE FUNCTION count_usage();
    )sql",
    // Operators read every account's feedback a page at a time, newest first.
    R"sql(
    CREATE INDEX feedback_by_time ON feedback(created_at, id);
    )sql",
};

}  // namespace

void migrate(Connection& c) {
  c.exec("BEGIN");
  try {
    // Instances starting together: one migrates, the others wait here and then find nothing to do.
    c.exec("SELECT pg_advisory_xact_lock(7163401245)");
    c.exec("CREATE TABLE IF NOT EXISTS quillet_schema (version integer NOT NULL)");
    const Rows r = c.run("SELECT max(version)::bigint FROM quillet_schema", {});
    long long version = r.null(0, 0) ? 0 : r.integer(0, 0);
    const long long target = std::size(kMigrations);
    if (version > target)
      throw std::runtime_error("the database was written by a newer quillet-service (schema " +
                               std::to_string(version) + ")");
    for (; version < target; ++version) {
      c.exec(kMigrations[version]);
      c.exec(("INSERT INTO quillet_schema (version) VALUES (" + std::to_string(version + 1) + ")").c_str());
    }
    c.exec("COMMIT");
  } catch (...) {
    PQclear(PQexec(c.raw(), "ROLLBACK"));
    throw;
  }
}

}  // namespace quillet::pg
