#pragma once
#include <string>

namespace quillet {

// Copies every row of the store at `from` into the empty store at `to`, then checks that each table holds
// as many rows on both sides. Locations: "sqlite:PATH" (or a plain path) and postgresql:// URIs. Returns
// the report for the operator; throws with the reason when the copy or the check fails.
std::string migrate_store(const std::string& from, const std::string& to);

}  // namespace quillet
