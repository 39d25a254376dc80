#pragma once
// The repository: every read and write of the service's data, with no SQL outside its implementations.
// All calls happen on the database's own thread, inside a transaction that `Database` opens.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillet {

struct Account {
  std::string id, phone, password_hash, created_at;
  bool disabled = false;
};

struct Auth {
  enum class Kind { Ok, Unknown, Revoked, Disabled } kind = Kind::Unknown;
  std::string account_id, session_id, phone;
};

struct DocumentRecord {
  std::string id, title, content, type, created_at, updated_at;
};

// A document's title and content as they were before a save replaced them (or before it was deleted).
struct DocumentVersion {
  std::string document_id, account_id;
  long long number = 0;  // counts up per document; never reused while the document has versions
  std::string title, content, type;
  std::string updated_at;   // when this text was saved
  std::string replaced_at;  // when a later save (or the deletion) replaced it
};

struct OwnedDocument {
  std::string account_id;
  DocumentRecord document;
};

// How many versions each document keeps, and for how long (by `replaced_at`).
struct VersionLimits {
  long long max_count = 50;
  std::string keep_after;  // versions replaced before this time stamp are pruned
};

struct ClipboardRecord {
  std::string id, content, source_device_id, created_at, expires_at;
};

struct FeedbackRecord {
  std::string id, account_id, phone, content, reply, created_at, replied_at;
  bool read = false;
};

class Store {
 public:
  virtual ~Store() = default;

  virtual Auth authenticate(const std::string& token_hash) = 0;
  virtual std::optional<Account> account_by_phone(const std::string& phone) = 0;
  virtual bool insert_account(const Account& account) = 0;  // false: the phone is taken
  virtual void insert_session(const std::string& id, const std::string& account_id, const std::string& token_hash,
                              const std::string& at) = 0;
  virtual void revoke_sessions(const std::string& account_id, const std::string& at) = 0;
  virtual void set_disabled(const std::string& account_id, bool disabled) = 0;

  virtual std::vector<DocumentRecord> documents(const std::string& account_id) = 0;
  virtual void insert_document(const std::string& account_id, const DocumentRecord& doc) = 0;
  // nullopt: no such document in this account. No content: the stored content stays.
  virtual std::optional<DocumentRecord> update_document(const std::string& account_id, const std::string& id,
                                                        const std::string& title,
                                                        const std::optional<std::string>& content,
                                                        const std::string& at) = 0;
  virtual bool delete_document(const std::string& account_id, const std::string& id) = 0;

  // Keeps the document's stored title and content as its newest version, replaced at `at`, then prunes in
  // the same transaction: this document's versions beyond `max_count`, and every version (of any document,
  // deleted ones too) replaced before `keep_after`. No such document in the account: nothing happens.
  virtual void keep_version(const std::string& account_id, const std::string& id, const std::string& at,
                            const VersionLimits& limits) = 0;
  // A document's versions, newest first, whatever the account (operators only), also after its deletion.
  virtual std::vector<DocumentVersion> versions(const std::string& document_id) = 0;
  virtual std::optional<DocumentVersion> version(const std::string& document_id, long long number) = 0;
  // The document as stored, whatever the account.
  virtual std::optional<OwnedDocument> document_by_id(const std::string& id) = 0;

  virtual std::optional<ClipboardRecord> clipboard(const std::string& account_id) = 0;
  virtual void put_clipboard(const std::string& account_id, const ClipboardRecord& item) = 0;

  virtual void insert_feedback(const FeedbackRecord& item) = 0;
  virtual std::vector<FeedbackRecord> feedback(const std::string& account_id) = 0;  // empty id: every account
  virtual long long unread_feedback(const std::string& account_id) = 0;
  virtual void mark_feedback_read(const std::string& account_id) = 0;
  virtual std::optional<FeedbackRecord> reply_feedback(const std::string& id, const std::string& reply,
                                                       const std::string& at) = 0;
};

// Runs store work on one thread and commits concurrent work together (group commit): a caller's
// completion runs only after the transaction holding its work is durable.
class Database {
 public:
  using Work = std::function<void(Store&)>;   // throws to undo its own changes
  using Done = std::function<void(bool ok)>;  // ok: committed; runs on the database thread

  virtual ~Database() = default;
  virtual void submit(Work work, Done done) = 0;
  virtual void stop() = 0;
};

std::unique_ptr<Database> open_sqlite(const std::string& path);

}  // namespace quillet
