#pragma once
// The repository: every read and write of the service's data, with no SQL outside its implementations.
// All calls happen on the database's own thread, inside a transaction that `Database` opens.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quillet {

struct Account {
  std::string id, phone, password_hash, created_at;
  bool disabled = false;
};

struct Auth {
  enum class Kind { Ok, Unknown, Revoked, Disabled } kind = Kind::Unknown;
  std::string account_id, session_id, phone;
  // When the session began and when it was last seen in use; the latter empty for a session begun before the
  // service recorded it.
  std::string created_at, last_used_at;
};

struct DocumentRecord {
  std::string id, title, content, type, created_at, updated_at;
  // Counts the document's saves (1 when created). Time stamps of two saves can tie, and instances' clocks
  // differ, so a client holding two records of one document keeps the one with the higher revision.
  long long revision = 1;
};

// What a save came to: the record as saved or, when the save was refused because the document's revision
// was no longer the one it was based on, as it stands; no record: no such document in this account.
struct SaveResult {
  std::optional<DocumentRecord> document;
  bool conflict = false;  // refused: nothing was written
};

// A document's title and content as they were before a save replaced them (or before it was deleted).
struct DocumentVersion {
  std::string document_id, account_id;
  long long number = 0;  // counts up per document; never reused while the document has versions
  std::string title, content, type;
  std::string updated_at;   // when this text was saved
  std::string replaced_at;  // when a later save (or the deletion) replaced it
  long long size = 0;       // the content's characters, counted when it was written, so lists read no text
  // The last text of a deleted document carries what the document needs to come back: its revision (0 on
  // every other version) and when it was created.
  long long deleted_revision = 0;
  std::string created_at;
};

// A deleted document whose last text is still kept, as the trash lists it.
struct DeletedDocument {
  std::string id, title, type, deleted_at;
  long long size = 0;
};

// Characters (code points) of a text, as clients count them; bytes if it is not UTF-8.
long long text_size(std::string_view text);

struct OwnedDocument {
  std::string account_id;
  DocumentRecord document;
};

// How many versions each document keeps, and for how long (by `replaced_at`).
struct VersionLimits {
  long long max_count = 50;
  std::string keep_after;  // versions replaced before this time stamp are pruned
};

// What an account holds: the bytes of its texts (current ones, versions and deleted documents' together) and
// its documents (deleted ones not counted).
struct Usage {
  long long bytes = 0, documents = 0;
};

struct ClipboardRecord {
  std::string id, content, source_device_id, created_at, expires_at;
};

struct FeedbackRecord {
  std::string id, account_id, phone, content, reply, created_at, replied_at;
  bool read = false;
};

// Where a page of every account's feedback ended: its last entry, as the pages are ordered (newest first).
struct FeedbackCursor {
  std::string created_at, id;
};

// How much of an account's feedback waits for a reply, and how much it wrote lately.
struct FeedbackCounts {
  long long unanswered = 0, since = 0;
};

// A committed change that sockets held by other service instances must hear of. Only ids travel: the
// instance that holds the sockets reads the rest from the store. Every socket of the account hears it, the
// acting session's too: two tabs of one browser share a session.
struct Event {
  // Numbered as announced between instances: a new kind goes last, so an older instance ignores it.
  enum class Kind {
    DocumentCreated,
    DocumentUpdated,
    DocumentDeleted,
    Clipboard,
    FeedbackReplied,
    Close,
    Rules,
    DocumentsPurged
  };
  explicit Event(Kind k, std::string account = {}, std::string what = {}, std::string closed = {}, int code = 0)
      : kind(k),
        account_id(std::move(account)),
        id(std::move(what)),
        closed_session(std::move(closed)),
        close_code(code) {}

  Kind kind;
  std::string account_id;
  std::string id;                // the document or the feedback entry
  std::string closed_session;    // Close: the one session closed (every session of the account when empty)
  int close_code;                // Close: 1008 (sessions revoked) or 4003 (account disabled)
  std::vector<std::string> ids;  // DocumentsPurged: the deleted documents removed for good
};

// A whole store, table by table, for moving it to the other kind of store. Each row holds the table's
// columns in the order `columns` gives; booleans read "0" or "1"; a missing value (a session not revoked)
// is empty.
enum class Table { Accounts, Sessions, Documents, Clipboard, Feedback, DocumentVersions };
inline constexpr Table kTables[] = {Table::Accounts,  Table::Sessions, Table::Documents,
                                    Table::Clipboard, Table::Feedback, Table::DocumentVersions};
struct TableShape {
  const char* name;
  std::vector<const char*> columns;
  std::vector<std::size_t> booleans, nullables, integers;  // column positions
};
const TableShape& shape(Table table);
using Row = std::vector<std::string>;
// The statements the stores read and fill a table with; `order` names the column that keeps insertion
// order, `numbered`: $1-style parameters instead of ?.
std::string select_all_sql(Table table, const char* order);
std::string insert_sql(Table table, bool numbered);

class Store {
 public:
  virtual ~Store() = default;

  virtual Auth authenticate(const std::string& token_hash) = 0;
  virtual std::optional<Account> account_by_phone(const std::string& phone) = 0;
  virtual bool insert_account(const Account& account) = 0;  // false: the phone is taken
  virtual void insert_session(const std::string& id, const std::string& account_id, const std::string& token_hash,
                              const std::string& at) = 0;
  virtual void revoke_sessions(const std::string& account_id, const std::string& at) = 0;
  // Ends one session (its user signed out): its token signs nothing in any more.
  virtual void revoke_session(const std::string& session_id, const std::string& at) = 0;
  // Records that the session was in use at `at`, for its idle expiry.
  virtual void touch_session(const std::string& session_id, const std::string& at) = 0;
  virtual void set_disabled(const std::string& account_id, bool disabled) = 0;

  // The ids of the account's documents in the order they are listed, last saved first; their records are read
  // one by one (`document`), so that a list of any size goes out without all its texts in memory.
  virtual std::vector<std::string> document_ids(const std::string& account_id) = 0;
  virtual void insert_document(const std::string& account_id, const DocumentRecord& doc) = 0;
  // Gives the document a new title and, when given, a new text, at `at`. A text that differs from the stored
  // one keeps the stored one as the newest version, replaced at `at`; then, in the same transaction, this
  // document's versions beyond `max_count` and every version (of any document, deleted ones too) replaced
  // before `keep_after` are pruned. With `base_revision`, the save is made only while that is still the
  // document's revision, as the document stands once this transaction holds it; else nothing is written.
  virtual SaveResult save_document(const std::string& account_id, const std::string& id, const std::string& title,
                                   const std::optional<std::string>& content, const std::string& at,
                                   const VersionLimits& limits, std::optional<long long> base_revision) = 0;
  // Deletes the document, keeping its last text as a version replaced at `at` and pruning as a save does.
  // false: no such document in this account.
  virtual bool delete_document(const std::string& account_id, const std::string& id, const std::string& at,
                               const VersionLimits& limits) = 0;

  // A document's versions, newest first, without their content, whatever the account, also after its
  // deletion; callers check the account.
  virtual std::vector<DocumentVersion> versions(const std::string& document_id) = 0;
  // One version with its content.
  virtual std::optional<DocumentVersion> version(const std::string& document_id, long long number) = 0;
  // The document as stored, whatever the account.
  virtual std::optional<OwnedDocument> document_by_id(const std::string& id) = 0;
  // Whether the account has this document (and it is not deleted), without reading its text.
  virtual bool has_document(const std::string& account_id, const std::string& id) = 0;

  // The account's deleted documents whose last text is kept and was replaced (deleted) at `keep_after` or
  // later, newest deletion first, without content.
  virtual std::vector<DeletedDocument> deleted_documents(const std::string& account_id,
                                                         const std::string& keep_after) = 0;
  // Brings the account's deleted document back under its id with its last title, text and type, saved at
  // `at`, its revision above any it had before; its versions stay its own. nullopt: no such deleted document
  // kept since `keep_after`.
  virtual std::optional<DocumentRecord> restore_deleted(const std::string& account_id, const std::string& id,
                                                        const std::string& at, const std::string& keep_after) = 0;
  // Removes every kept text of the account's deleted document `id`, or of all its deleted documents when
  // `id` is empty, for good. Returns the ids of the deleted documents that went.
  virtual std::vector<std::string> purge_deleted(const std::string& account_id, const std::string& id) = 0;

  virtual Usage usage(const std::string& account_id) = 0;
  // Drops the account's oldest versions (never a document's current text, nor a deleted document's last one)
  // until at least `bytes` are freed or none is left.
  virtual void prune_versions(const std::string& account_id, long long bytes) = 0;

  virtual std::optional<ClipboardRecord> clipboard(const std::string& account_id) = 0;
  virtual void put_clipboard(const std::string& account_id, const ClipboardRecord& item) = 0;

  virtual void insert_feedback(const FeedbackRecord& item) = 0;
  virtual std::vector<FeedbackRecord> feedback(const std::string& account_id) = 0;  // newest first
  // Every account's feedback, newest first: at most `limit` entries after `after`, or from the newest.
  virtual std::vector<FeedbackRecord> feedback_page(const std::optional<FeedbackCursor>& after, std::size_t limit) = 0;
  // The account's entries waiting for a reply, and those it wrote at `since` or later; until the transaction
  // ends, no other can write an entry for the account, so a count checked here still holds at the insert.
  virtual FeedbackCounts feedback_counts(const std::string& account_id, const std::string& since) = 0;
  virtual long long unread_feedback(const std::string& account_id) = 0;
  virtual void mark_feedback_read(const std::string& account_id) = 0;
  virtual std::optional<FeedbackRecord> reply_feedback(const std::string& id, const std::string& reply,
                                                       const std::string& at) = 0;

  // Reads an event's receiver needs.
  virtual std::optional<DocumentRecord> document(const std::string& account_id, const std::string& id) = 0;
  virtual std::optional<FeedbackRecord> feedback_item(const std::string& id) = 0;

  // Update rules shared by every instance of a store that many instances use; nullopt and false: this store
  // does not keep them (they live in a file).
  virtual std::optional<std::string> update_rules() { return std::nullopt; }
  virtual bool put_update_rules(const std::string&) { return false; }

  // Every row of a table, oldest first; adding them to an empty store in that order rebuilds it.
  virtual void each_row(Table table, const std::function<void(const Row&)>& row) = 0;
  virtual void insert_row(Table table, const Row& row) = 0;
  virtual long long count_rows(Table table) = 0;

  // Tells the other instances of `event` once the transaction commits; a store that only one instance
  // uses has no one to tell.
  virtual void announce(const Event&) {}
};

// What a store's work throws when the disk has no room for what it writes: that work fails, and only that.
struct StorageFull : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Runs store work on one thread and commits concurrent work together (group commit): a caller's
// completion runs only after the transaction holding its work is durable.
class Database {
 public:
  using Work = std::function<void(Store&)>;  // throws to undo its own changes
  // What became of a unit of work: committed, or undone by its own failure or the store's, or undone because
  // the disk had no room for it.
  enum class Result { Committed, Failed, DiskFull };
  using Done = std::function<void(Result)>;  // runs on one of the database's threads

  virtual ~Database() = default;
  // `token_hash`: the session token the work checks first, if it checks one, so that a store may check the
  // tokens of work it commits together in one read.
  virtual void submit(Work work, Done done, std::string token_hash = {}) = 0;
  virtual void stop() = 0;

  // Events other instances announced, each handed over on a thread of the listener's own with a store it
  // may read from; `gap` runs when events may have been missed (the listening connection dropped), once when
  // the loss is seen and once when listening again. One instance alone never hears anything.
  using Heard = std::function<void(Store&, const Event&)>;
  virtual void listen(Heard, std::function<void()>) {}
};

// `disk_reserve`: bytes of the disk kept for deletes and purges, should it fill (DiskReserve).
std::unique_ptr<Database> open_sqlite(const std::string& path, std::uint64_t disk_reserve);
// `url`: a postgresql:// connection URI; `connections`: how many run transactions at once.
std::unique_ptr<Database> open_postgresql(const std::string& url, unsigned connections);
// Either store, by the form of `database`: a postgresql:// (or postgres://) URI, else a SQLite file.
std::unique_ptr<Database> open_database(const std::string& database, unsigned connections = 4,
                                        std::uint64_t disk_reserve = 0);
bool is_postgresql(const std::string& database);

}  // namespace quillet
