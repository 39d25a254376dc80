#include "core/packaged_files.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

#include "core/checksum.hpp"
#include "core/uri.hpp"

namespace quillet {

// The table must be sorted by path, byte by byte, for the binary search to work.
const PackagedFile* findFile(FileTable table, std::string_view path) {
  auto it = std::lower_bound(table.begin(), table.end(), path,
                             [](const PackagedFile& file, std::string_view p) { return file.path < p; });
  // The search stops at the first path not below the wanted one: with "/a.js" and "/c.js", "/b.js"
  // lands on "/c.js", and the comparison makes that a miss.
  return it != table.end() && it->path == path ? &*it : nullptr;
}

std::optional<std::string> unpack(const PackagedFile& file) {
  std::string out(file.size, '\0');
  std::size_t decoded = out.size();
  // An empty file still carries a (tiny) stream; the decoder wants a non-null output pointer either way.
  auto* target = reinterpret_cast<std::uint8_t*>(out.empty() ? nullptr : out.data());
  std::uint8_t spare = 0;
  if (target == nullptr) target = &spare;
  // Going in, decoded is the room in out; coming back, it is the length written. A longer stream
  // fails for lack of room, but a shorter one succeeds, hence the size comparison.
  if (BrotliDecoderDecompress(file.packed.size(), file.packed.data(), &decoded, target) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != file.size || checksumOf(out) != file.checksum) {
    return std::nullopt;
  }
  return out;
}

std::string_view contentTypeFor(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".gif", "image/gif"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  // A dot before the last slash belongs to a directory: "/v1.2/readme" has its dot at 3 and its
  // slash at 5, so it has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string extension(path.substr(dot));
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  for (const auto& [ext, type] : kTypes) {
    if (ext == extension) return type;
  }
  return "application/octet-stream";
}

namespace {

SchemeResponse plain(int status, std::string_view text) {
  return {status, "text/plain; charset=utf-8", std::string(text), {}};
}

}  // namespace

std::vector<std::pair<std::string, std::string>> responseHeaders(const SchemeResponse& response) {
  std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", response.contentType},
                                                           {"X-Content-Type-Options", "nosniff"}};
  if (!response.contentPolicy.empty()) headers.emplace_back("Content-Security-Policy", response.contentPolicy);
  return headers;
}

SchemeResponse servePackaged(FileTable table, const Origin& origin, const SchemeRequest& request,
                             std::string_view pagePolicy) {
  auto parts = splitUri(request.uri);
  if (!parts || !equalsIgnoringCase(parts->scheme, origin.scheme) || parts->authority != origin.host) {
    return plain(404, "not found");
  }
  if (request.method != "GET" && request.method != "HEAD") return plain(405, "method not allowed");
  auto path = percentDecode(parts->path);
  if (!path) return plain(400, "bad request");
  if (path->empty() || *path == "/") *path = "/index.html";

  const PackagedFile* file = findFile(table, *path);
  if (file == nullptr) return plain(404, "not found");
  auto bytes = unpack(*file);
  // A damaged entry is a build fault; say so rather than serve part of a file.
  if (!bytes) return plain(500, "packaged file is damaged");
  SchemeResponse response{200, std::string(contentTypeFor(file->path)), {}, {}};
  if (response.contentType.starts_with("text/html")) response.contentPolicy = pagePolicy;
  if (request.method == "GET") response.body = std::move(*bytes);
  return response;
}

}  // namespace quillet
