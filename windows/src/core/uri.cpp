/*
 * Splits and decodes addresses by their characters alone, folding case for ASCII letters only.
 * splitUri and schemeOf both measure the scheme with schemeLength, but splitUri demands "://"
 * after it, while schemeOf also takes forms such as "mailto:a". Input that breaks a rule gives
 * nullopt, not a partial result.
 */
#include "core/uri.hpp"

#include <algorithm>

namespace quillet {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

// Length of the scheme before ':', or 0 when the text does not start with a valid scheme.
std::size_t schemeLength(std::string_view text) {
  if (text.empty() || !isAlpha(text[0])) return 0;
  std::size_t i = 1;
  while (i < text.size() && (isAlpha(text[i]) || isDigit(text[i]) || text[i] == '+' || text[i] == '-' ||
                             text[i] == '.')) {
    ++i;
  }
  // Text that ends before a colon has no scheme: "mailto:a" gives 6, "mailto" gives 0.
  return i < text.size() && text[i] == ':' ? i : 0;
}

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  c = lower(c);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

}  // namespace

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

std::optional<UriParts> splitUri(std::string_view uri) {
  std::size_t length = schemeLength(uri);
  if (length == 0 || uri.substr(length, 3) != "://") return std::nullopt;
  std::string_view rest = uri.substr(length + 3);
  std::size_t authorityEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authorityEnd);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view tail = authorityEnd == std::string_view::npos ? std::string_view{} : rest.substr(authorityEnd);
  std::string_view path = tail.substr(0, tail.find_first_of("?#"));
  // The path is a view into the caller's text, which must outlive the result.
  return UriParts{lowered(uri.substr(0, length)), lowered(authority), path};
}

std::optional<std::string> schemeOf(std::string_view url) {
  bool hasControl = std::any_of(url.begin(), url.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
  if (hasControl) return std::nullopt;
  std::size_t length = schemeLength(url);
  // Something must follow the scheme for a handler to open.
  if (length == 0 || length + 1 >= url.size()) return std::nullopt;
  return lowered(url.substr(0, length));
}

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must be there: "%4" fails, "%41" passes and gives 4 * 16 + 1 = 65, "A".
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hexValue(text[i + 1]);
    int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0 || (high == 0 && low == 0)) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    // Skips the two digits; decoded text is not read again, so "%2541" becomes "%41".
    i += 2;
  }
  return out;
}

}  // namespace quillet
