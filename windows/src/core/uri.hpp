#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillet {

// The parts of a hierarchical URI ("scheme://authority/path?query#fragment") the shell looks at.
struct UriParts {
  std::string scheme;  // lower case
  std::string authority;  // lower case; empty when the URI has none
  std::string_view path;  // still percent-encoded, without query and fragment
};

// nullopt unless the text is "scheme://…" with a well-formed scheme and no user information.
std::optional<UriParts> splitUri(std::string_view uri);

// The lower-case scheme of an address that may be handed to the system, or nullopt when the address is
// malformed or carries control characters (which the handler could read differently from us).
std::optional<std::string> schemeOf(std::string_view url);

// nullopt on a malformed escape or an escaped NUL.
std::optional<std::string> percentDecode(std::string_view text);

bool equalsIgnoringCase(std::string_view a, std::string_view b);

}  // namespace quillet
