#pragma once
#include "sqlite_connection.hpp"

namespace quillet::sqlite {

// Brings the database up to the schema this service writes; throws for one written by a newer service.
void migrate(Connection& db);

}  // namespace quillet::sqlite
