#pragma once
// `quillet-service admin …`: the operators' commands, sent to the running service over loopback HTTP.
#include <string>
#include <string_view>
#include <vector>

namespace quillet {

// Returns the process exit status; prints results on stdout and problems on stderr.
int run_admin(const std::vector<std::string>& args);

// Users' text as an operator's terminal may show it: control characters (escape sequences would set the
// window's title or forge lines), C1 controls, the marks that reorder a line, and bytes that are not UTF-8
// come out as visible escapes (\n, \x1b, \u{202e}); a backslash is doubled so that no escape is ambiguous.
std::string terminal_safe(std::string_view text);

}  // namespace quillet
