#include "http_request.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace quillet {

void limit_request(RequestParser& parser) {
  parser.body_limit(kMaxBody);
  parser.header_limit(kMaxHeader);
}

bool charge_head(RequestParser& parser, std::size_t& head_bytes, std::size_t used) {
  head_bytes += used;
  if (head_bytes >= kMaxHeader) return false;
  // The next header line may use only what is left: after 6000 of 16384 bytes, 10384. The test
  // above keeps this from reaching zero.
  parser.header_limit(static_cast<std::uint32_t>(kMaxHeader - head_bytes));
  return true;
}

BodyBudget::Share& BodyBudget::Share::operator=(Share&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = other.bytes_;
    address_ = std::move(other.address_);
    account_ = std::move(other.account_);
    refusal_ = other.refusal_;
  }
  return *this;
}

void BodyBudget::Share::release() {
  if (!budget_) return;
  BodyBudget& b = *std::exchange(budget_, nullptr);
  std::lock_guard lock(b.mutex_);
  b.used_ -= bytes_;
  b.give_back(address_, bytes_);
  if (!account_.empty()) b.give_back(account_, bytes_);
}

BodyBudget::Share BodyBudget::take(std::size_t bytes, const std::string& address, const std::string& account) {
  Share share;
  share.address_ = "a " + address;
  if (!account.empty()) share.account_ = "u " + account;
  std::lock_guard lock(mutex_);
  if (used_ + bytes > (bytes <= kSmallBody ? total_ : total_ - reserve_)) {
    share.refusal_ = Refusal::Full;
  } else if (!may_hold(share.address_, bytes) || (!account.empty() && !may_hold(share.account_, bytes))) {
    share.refusal_ = Refusal::ShareUsed;
  } else {
    used_ += bytes;
    held_[share.address_] += bytes;
    if (!account.empty()) held_[share.account_] += bytes;
    share.budget_ = this;
    share.bytes_ = bytes;
  }
  return share;
}

bool BodyBudget::may_hold(const std::string& holder, std::size_t bytes) const {
  const auto it = held_.find(holder);
  return (it == held_.end() ? 0 : it->second) + bytes <= share_;
}

void BodyBudget::give_back(const std::string& holder, std::size_t bytes) {
  auto it = held_.find(holder);
  if (it != held_.end() && (it->second -= bytes) == 0) held_.erase(it);
}

namespace {
std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An incomplete or invalid escape is copied as it stands.
    if (s[i] == '+')
      out += ' ';
    else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
             std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else
      out += s[i];
  }
  return out;
}
}  // namespace

std::string query_param(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    // Split before decoding, so that an escaped %26 or %3D stays part of its name or value. The
    // first match wins.
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    if (form_decode(pair.substr(0, eq)) == name)
      return eq == std::string_view::npos ? "" : form_decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

bool same_origin(std::string_view origin, std::string_view host) {
  const auto scheme_end = origin.find("://");
  if (scheme_end == std::string_view::npos || host.empty()) return false;
  const std::string_view authority = origin.substr(scheme_end + 3);
  return authority.size() == host.size() &&
         std::equal(authority.begin(), authority.end(), host.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         });
}

std::optional<std::string> web_file(std::string_view path) {
  namespace fs = std::filesystem;
  std::string rel(path == "/" || path.empty() ? "/index.html" : path);
  if (rel.find('\\') != std::string::npos || rel.find('\0') != std::string::npos || rel.find('%') != std::string::npos)
    return std::nullopt;
  // A trailing slash yields an empty last part, so "/docs/" is refused; the test for a leading dot
  // covers both ".." and hidden names.
  for (const auto& part : fs::path(rel).relative_path())
    if (part.empty() || part.string().front() == '.') return std::nullopt;
  return rel;
}

Request api_request(http::request<http::string_body>& req, std::string_view path, std::string peer) {
  Request r;
  r.method = std::string(req.method_string());
  r.path = std::string(path);
  const std::string_view target = req.target();
  if (const auto mark = target.find('?'); mark != std::string_view::npos)
    r.query = std::string(target.substr(mark + 1));
  r.authorization = std::string(req[http::field::authorization]);
  r.product = std::string(req["X-Quillet-Product"]);
  r.platform = std::string(req["X-Quillet-Platform"]);
  r.version = std::string(req["X-Quillet-Version"]);
  r.build = std::string(req["X-Quillet-Build"]);
  r.peer = std::move(peer);
  r.body = std::move(req.body());
  return r;
}

}  // namespace quillet
