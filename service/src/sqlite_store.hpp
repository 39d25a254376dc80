#pragma once
#include <memory>

#include "sqlite_connection.hpp"
#include "store.hpp"

namespace quillet {

// The store's reads and writes on `db`, brought up to the schema (sqlite_schema.hpp) first.
std::unique_ptr<Store> sqlite_store(sqlite::Connection& db);

}  // namespace quillet
