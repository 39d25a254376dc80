#pragma once
// How the instances tell each other of a change: a NOTIFY payload of kinds and ids in JSON, which the instance
// that hears it reads back as the event.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store.hpp"

namespace quillet::pg {

// What announces `e` from `instance`: one payload, or, for a purge naming more ids than one holds, several,
// each heard as a purge of its own; each well below NOTIFY's 8000 bytes.
std::vector<std::string> event_payloads(const Event& e, const std::string& instance);

// The event a payload tells of; nullopt for one `instance` sent itself, or one that tells nothing it can read.
std::optional<Event> parse_event(std::string_view payload, const std::string& instance);

}  // namespace quillet::pg
