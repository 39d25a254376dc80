#pragma once
// Small text rules shared by the API and the store: time stamps, UTF-8 measures, the password form.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quillet {

using Clock = std::chrono::system_clock;

// UTC, milliseconds, always 24 characters ending in "Z", so that text order is time order.
std::string iso_time(Clock::time_point t);
std::optional<Clock::time_point> parse_iso_time(std::string_view text);

// The HTTP date of an answer ("Sun, 06 Nov 1994 08:49:37 GMT"), whole seconds, independent of the locale.
std::string http_date(Clock::time_point t);

// Number of code points, or nullopt when the bytes are not well-formed UTF-8.
std::optional<std::size_t> utf8_length(std::string_view text);

// The register rule: 6 to 18 code points, none of them whitespace (as \S sees it in a browser).
bool password_form_ok(std::string_view password);

// A phone number as accounts are kept under it: the blanks around it dropped, then digits with an optional
// leading "+"; a mainland mobile number typed with the country's code ("+86 138…") is kept without it, since
// people type the same phone both ways. nullopt when the text is not a phone number.
std::optional<std::string> normal_phone(std::string_view typed);

// Trims the whitespace a browser's String.prototype.trim removes.
std::string_view trim(std::string_view text);

// Outside text (users' fields, request paths) as an operator's terminal or a log may show it: control
// characters (escape sequences would set the window's title or forge lines), C1 controls, the marks that
// reorder a line, characters that show nothing or pass for a plain space (so that two phones cannot look
// alike), and bytes that are not UTF-8 come out as visible escapes (\n, \x1b, \u{202e}); a backslash is
// doubled so that no escape is ambiguous.
std::string terminal_safe(std::string_view text);

// Version texts like "0.1.5" compared part by part as numbers; non-numeric parts compare as text.
int compare_versions(std::string_view a, std::string_view b);

}  // namespace quillet
