#include "core/downloads.hpp"

#include "core/navigation.hpp"
#include "core/uri.hpp"

namespace quillet {

bool isPageFile(const Origin& origin, std::string_view url) {
  constexpr std::string_view kBlob = "blob:";
  return url.size() > kBlob.size() && equalsIgnoringCase(url.substr(0, kBlob.size()), kBlob) &&
         onPackagedOrigin(origin, url.substr(kBlob.size()));
}

std::string savedFileName(std::string_view suggested) {
  // Only the last part of a path: a suggestion never chooses the folder.
  const auto slash = suggested.find_last_of("/\\");
  std::string_view base = slash == std::string_view::npos ? suggested : suggested.substr(slash + 1);
  std::string name;
  for (char c : base) {
    const auto byte = static_cast<unsigned char>(c);
    constexpr std::string_view kRefused = "<>:\"|?*";
    name += (byte < 0x20 || byte == 0x7f || kRefused.find(c) != std::string_view::npos) ? '_' : c;
  }
  const auto first = name.find_first_not_of(". ");
  if (first == std::string::npos) return "download";
  const auto last = name.find_last_not_of(". ");
  return name.substr(first, last - first + 1);
}

}  // namespace quillet
