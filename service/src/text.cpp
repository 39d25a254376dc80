#include "text.hpp"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

namespace quillet {

std::string iso_time(Clock::time_point t) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(t);
  const auto day = floor<days>(ms);
  const year_month_day date{day};
  const int year = static_cast<int>(date.year());
  // Written digit by digit: a save formats several time stamps on the store's one thread, where gmtime_r and
  // snprintf cost more than its statements' binding. Years of other than four digits keep printf's form.
  if (year < 0 || year > 9999) {
    const std::time_t tt = Clock::to_time_t(time_point_cast<seconds>(ms));
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>((ms - floor<seconds>(ms)).count()));
    return buf;
  }
  const hh_mm_ss time{ms - day};
  std::string out = "0000-00-00T00:00:00.000Z";
  const auto put = [&out](std::size_t at, int width, long long value) {
    for (std::size_t i = at + static_cast<std::size_t>(width); i-- > at; value /= 10)
      out[i] = static_cast<char>('0' + value % 10);
  };
  put(0, 4, year);
  put(5, 2, static_cast<unsigned>(date.month()));
  put(8, 2, static_cast<unsigned>(date.day()));
  put(11, 2, time.hours().count());
  put(14, 2, time.minutes().count());
  put(17, 2, time.seconds().count());
  put(20, 3, time.subseconds().count());
  return out;
}

std::string http_date(Clock::time_point t) {
  // The names come from these tables because strftime would take them from the process locale.
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t tt = Clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<Clock::time_point> parse_iso_time(std::string_view s) {
  if (s.size() != 24 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' || s[19] != '.' ||
      s[23] != 'Z')
    return std::nullopt;
  // A field that from_chars does not consume to its end, such as "1x", becomes -1.
  auto num = [&](std::size_t pos, std::size_t len) -> int {
    int v = 0;
    auto [p, ec] = std::from_chars(s.data() + pos, s.data() + pos + len, v);
    return (ec == std::errc{} && p == s.data() + pos + len) ? v : -1;
  };
  std::tm tm{};
  // The -1 of a bad field stays negative after the offsets (-1901 here, -2 for the month), so one
  // test below catches it. That test refuses years before 1900 as well.
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(5, 2) - 1;
  tm.tm_mday = num(8, 2);
  tm.tm_hour = num(11, 2);
  tm.tm_min = num(14, 2);
  tm.tm_sec = num(17, 2);
  const int ms = num(20, 3);
  if (tm.tm_year < 0 || tm.tm_mon < 0 || tm.tm_mday < 1 || tm.tm_hour < 0 || tm.tm_min < 0 || tm.tm_sec < 0 || ms < 0)
    return std::nullopt;
  // timegm reads the fields as UTC; mktime would apply the local zone.
  return Clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(ms);
}

namespace {

// Decodes one code point at `i`; returns false on malformed input.
bool next_code_point(std::string_view s, std::size_t& i, char32_t& cp) {
  // The caller must ensure i < s.size(). i moves only on success.
  const auto b0 = static_cast<unsigned char>(s[i]);
  int extra;
  if (b0 < 0x80) {
    cp = b0;
    extra = 0;
  } else if ((b0 & 0xE0) == 0xC0) {
    cp = b0 & 0x1F;
    extra = 1;
  } else if ((b0 & 0xF0) == 0xE0) {
    cp = b0 & 0x0F;
    extra = 2;
  } else if ((b0 & 0xF8) == 0xF0) {
    cp = b0 & 0x07;
    extra = 3;
  } else
    return false;
  // Catches a sequence cut off by the end: a two-byte lead at index 4 of 5 bytes gives 4 + 1 >= 5.
  if (i + extra >= s.size()) return false;
  for (int k = 1; k <= extra; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return false;
    // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes 3 * 64 + 0x29 = 0xE9.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  static constexpr char32_t min_for[] = {0, 0x80, 0x800, 0x10000};
  if (cp < min_for[extra] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
  i += extra + 1;
  return true;
}

bool is_js_space(char32_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x20 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 ||
         c == 0xFEFF;
}

// Shows nothing, reorders what follows, or looks like a plain space: controls, format characters (Cf),
// default-ignorable code points, line and paragraph separators, and every space but U+0020.
bool is_hidden(char32_t c) {
  static constexpr std::pair<char32_t, char32_t> kRanges[] = {
      {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x0600, 0x0605},
      {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
      {0x115F, 0x1160},   {0x1680, 0x1680},   {0x17B4, 0x17B5},   {0x180B, 0x180F},   {0x2000, 0x200F},
      {0x2028, 0x202F},   {0x205F, 0x206F},   {0x3000, 0x3000},   {0x3164, 0x3164},   {0xFE00, 0xFE0F},
      {0xFEFF, 0xFEFF},   {0xFFA0, 0xFFA0},   {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF},
  };
  for (const auto& [first, last] : kRanges)
    if (c >= first && c <= last) return true;
  return false;
}

}  // namespace

std::string terminal_safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char buffer[16];
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    char32_t c;
    if (!next_code_point(text, i, c)) {
      std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned char>(text[start]));
      out += buffer;
      i = start + 1;
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x80 && is_hidden(c)) {
      std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned>(c));
      out += buffer;
    } else if (is_hidden(c)) {
      std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(c));
      out += buffer;
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

std::optional<std::size_t> utf8_length(std::string_view s) {
  std::size_t i = 0, n = 0;
  char32_t cp;
  while (i < s.size()) {
    // Runs of ASCII eight bytes at a time: a save counts its whole text on the store's one thread.
    for (std::uint64_t word; i + 8 <= s.size(); i += 8, n += 8) {
      std::memcpy(&word, s.data() + i, 8);
      if (word & 0x8080808080808080ULL) break;
    }
    if (i == s.size()) break;
    if (!next_code_point(s, i, cp)) return std::nullopt;
    ++n;
  }
  return n;
}

bool password_form_ok(std::string_view s) {
  std::size_t i = 0, n = 0;
  char32_t cp;
  while (i < s.size()) {
    if (!next_code_point(s, i, cp) || is_js_space(cp)) return false;
    ++n;
  }
  return n >= 6 && n <= 18;
}

std::string_view trim(std::string_view s) {
  std::size_t i = 0;
  char32_t cp;
  std::size_t first = std::string_view::npos, last_end = 0;
  while (i < s.size()) {
    const std::size_t start = i;
    if (!next_code_point(s, i, cp)) return s;  // malformed text is rejected elsewhere
    if (!is_js_space(cp)) {
      if (first == std::string_view::npos) first = start;
      last_end = i;
    }
  }
  if (first == std::string_view::npos) return {};
  // "  a b " gives first 2 and last_end 5, hence "a b". The view points into the caller's storage.
  return s.substr(first, last_end - first);
}

std::optional<std::string> normal_phone(std::string_view typed) {
  const std::string_view phone = trim(typed);
  const std::string_view digits = phone.substr(!phone.empty() && phone.front() == '+' ? 1 : 0);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  constexpr std::string_view kChina = "+86";
  if (phone.rfind(kChina, 0) == 0 && phone.size() == kChina.size() + 11 && phone[kChina.size()] == '1')
    return std::string(phone.substr(kChina.size()));
  return std::string(phone);
}

int compare_versions(std::string_view a, std::string_view b) {
  auto split = [](std::string_view v) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // Running to v.size() inclusive closes the last part, so even an empty text yields one empty
    // part.
    for (std::size_t i = 0; i <= v.size(); ++i)
      if (i == v.size() || v[i] == '.') {
        parts.push_back(v.substr(start, i - start));
        start = i + 1;
      }
    return parts;
  };
  const auto pa = split(a), pb = split(b);
  for (std::size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    // The shorter version is filled up with zeros, so "1.2" equals "1.2.0".
    const std::string_view x = i < pa.size() ? pa[i] : "0", y = i < pb.size() ? pb[i] : "0";
    unsigned long long nx = 0, ny = 0;
    // A part is numeric only if from_chars consumes all of it: 0.10 sorts above 0.9 because 10 >
    // 9, while "5-beta" stops at the dash and sends its pair to the text comparison.
    const bool dx = std::from_chars(x.data(), x.data() + x.size(), nx).ptr == x.data() + x.size() && !x.empty();
    const bool dy = std::from_chars(y.data(), y.data() + y.size(), ny).ptr == y.data() + y.size() && !y.empty();
    if (dx && dy) {
      if (nx != ny) return nx < ny ? -1 : 1;
    } else if (const int c = x.compare(y); c != 0) {
      return c < 0 ? -1 : 1;
    }
  }
  return 0;
}

}  // namespace quillet
