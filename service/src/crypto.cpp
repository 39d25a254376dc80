#include "crypto.hpp"

#include <sodium.h>

#include <array>
#include <stdexcept>

namespace quillet {

namespace {
// OWASP's Argon2id floor (19 MiB, 2 passes): a sign-in stays well under 100 ms on one core.
constexpr unsigned long long kPasswordOps = 2;
constexpr std::size_t kPasswordMem = 19u * 1024 * 1024;
}  // namespace

void crypto_init() {
  // A repeated call returns 1, which is no failure; only a negative result is.
  if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
}

std::string random_uuid() {
  std::array<unsigned char, 16> b;
  randombytes_buf(b.data(), b.size());
  // Version and variant bits overwrite random ones: 0xAB becomes 0x4B in byte 6 and 0xFF becomes
  // 0xBF in byte 8, which leaves 122 random bits.
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 0x0F];
  }
  return out;
}

std::string random_token() {
  std::array<unsigned char, 32> b;
  randombytes_buf(b.data(), b.size());
  std::string out(sodium_base64_ENCODED_LEN(b.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), b.data(), b.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  // The encoded length counts the terminating zero: 32 bytes need 44 characters, of which 43 stay.
  out.resize(out.find('\0'));
  return out;
}

std::string token_hash(std::string_view token) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> h;
  crypto_hash_sha256(h.data(), reinterpret_cast<const unsigned char*>(token.data()), token.size());
  std::string out(h.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), h.data(), h.size());
  out.pop_back();
  return out;
}

std::string hash_password(std::string_view password) {
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(out, password.data(), password.size(), kPasswordOps, kPasswordMem,
                            crypto_pwhash_ALG_ARGON2ID13) != 0)
    throw std::runtime_error("password hashing ran out of memory");
  return out;
}

bool verify_password(std::string_view stored_hash, std::string_view password) {
  const std::string h(stored_hash);  // needs a terminated string
  // Salt and cost are read from the stored string, so hashes made with other values of
  // kPasswordOps and kPasswordMem still verify.
  return crypto_pwhash_str_verify(h.c_str(), password.data(), password.size()) == 0;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view bearer_token(std::string_view authorization) {
  constexpr std::string_view prefix = "Bearer ";
  return authorization.starts_with(prefix) ? authorization.substr(prefix.size()) : std::string_view{};
}

}  // namespace quillet
