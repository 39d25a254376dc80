#include "store.hpp"

#include "text.hpp"

namespace quillet {

long long text_size(std::string_view text) {
  return static_cast<long long>(utf8_length(text).value_or(text.size()));
}

const TableShape& shape(Table table) {
  static const TableShape kShapes[] = {
      {"accounts", {"id", "phone", "password_hash", "disabled", "created_at"}, {3}, {}, {}},
      {"sessions", {"id", "account_id", "token_hash", "created_at", "revoked_at", "last_used_at"}, {}, {4, 5}, {}},
      {"documents",
       {"id", "account_id", "title", "content", "type", "created_at", "updated_at", "revision", "size"},
       {},
       {},
       {7, 8}},
      {"clipboard", {"account_id", "id", "content", "source_device_id", "created_at", "expires_at"}, {}, {}, {}},
      {"feedback", {"id", "account_id", "content", "reply", "read", "created_at", "replied_at"}, {4}, {}, {}},
      {"document_versions",
       {"document_id", "number", "account_id", "title", "content", "type", "updated_at", "replaced_at", "size",
        "deleted_revision", "created_at"},
       {},
       {9, 10},
       {1, 8, 9}},
  };
  return kShapes[static_cast<int>(table)];
}

std::string select_all_sql(Table table, const char* order) {
  const TableShape& t = shape(table);
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < t.columns.size(); ++i) sql += (i ? ", " : "") + std::string(t.columns[i]);
  // `order` goes into the statement unquoted, so it must be a column name from code, not input.
  return sql + " FROM " + t.name + " ORDER BY " + order;
}

std::string insert_sql(Table table, bool numbered) {
  const TableShape& t = shape(table);
  std::string sql = std::string("INSERT INTO ") + t.name + " (", values;
  for (std::size_t i = 0; i < t.columns.size(); ++i) {
    sql += (i ? ", " : "") + std::string(t.columns[i]);
    // Parameters count from 1 while columns count from 0: the five sessions columns give $1 to $5,
    // or five ?.
    values += (i ? ", " : "") + (numbered ? "$" + std::to_string(i + 1) : std::string("?"));
  }
  return sql + ") VALUES (" + values + ")";
}

}  // namespace quillet
