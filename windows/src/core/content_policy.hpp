#pragma once

#include <optional>
#include <string>

#include "core/packaged_files.hpp"

namespace quillet {

// The file of the packed table in which the interface's build names the service it was built for:
// {"http": "<base URL>", "realtime": "<base URL>"}, the same addresses its code calls.
inline constexpr std::string_view kServiceAddressesFile = "/service-addresses.json";

// The content security policy the packaged page is served with: the one the service's web build serves
// its page with (service/src/http_server.cpp), except that the page reaches the service at the origins of
// the addresses its build names instead of at its own. An address that is not a plain http(s) or ws(s)
// origin is left out, so the page cannot reach it. Nothing for a table without the file (the shell's test
// site, which runs code its tests send); the interface's table cannot be packed without it.
std::optional<std::string> packagedPagePolicy(FileTable table);

}  // namespace quillet
