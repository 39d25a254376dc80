#pragma once
#include "pg_connection.hpp"

namespace quillet::pg {

// Brings the database up to the schema this service writes; throws for one written by a newer service.
void migrate(Connection& c);

}  // namespace quillet::pg
