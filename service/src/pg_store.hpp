#pragma once
// The PostgreSQL store's reads and writes. Every string is kept as bytes (bytea) exactly as received, so text
// that PostgreSQL's own text type refuses (a NUL character, say) is stored as faithfully as in SQLite.
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "pg_connection.hpp"
#include "store.hpp"

namespace quillet::pg {

// Where the instances announce their changes to each other (LISTEN/NOTIFY).
inline constexpr const char* kChannel = "quillet_events";

// What the jobs of one batch share on their connection: the sessions their tokens name, read together when
// the batch begins, and where the running job's events go, to be sent with the commit should it be kept.
struct BatchState {
  // By token hash; a token the batch names that no session has is there as Unknown. A job that changes a
  // session or an account takes what it changes out, so the jobs after it read it afresh.
  std::unordered_map<std::string, Auth> sessions;
  std::vector<std::string>* events = nullptr;
};

// The store on `link`; `batch`: the state of the batches its work runs in, none for a store that only reads.
std::unique_ptr<Store> pg_store(Link& link, std::string instance, BatchState* batch = nullptr);

// The step that reads the sessions `tokens` name, and what it answered kept in `state`.
Step sessions_step(const std::vector<std::string>& tokens);
void keep_sessions(const std::vector<std::string>& tokens, const Rows& rows, BatchState& state);

}  // namespace quillet::pg
