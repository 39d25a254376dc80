// Which store a service runs on, by the form of its --database.
#include "store.hpp"

namespace quillet {

bool is_postgresql(const std::string& database) {
  return database.rfind("postgresql://", 0) == 0 || database.rfind("postgres://", 0) == 0;
}

std::unique_ptr<Database> open_database(const std::string& database, unsigned connections, std::uint64_t disk_reserve) {
  return is_postgresql(database) ? open_postgresql(database, connections) : open_sqlite(database, disk_reserve);
}

}  // namespace quillet
