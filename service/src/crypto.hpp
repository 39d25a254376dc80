#pragma once
// Random identifiers, session tokens and password hashes (libsodium).
#include <string>
#include <string_view>

namespace quillet {

void crypto_init();  // once per process, before any other call here

std::string random_uuid();                       // version-4 UUID, lower case, 36 characters
std::string random_token();                      // 32 random bytes, base64url without padding
std::string token_hash(std::string_view token);  // SHA-256, hex: what the store keeps instead of the token

// Argon2id in libsodium's self-describing string form; slow by design, keep it off the I/O threads.
std::string hash_password(std::string_view password);
bool verify_password(std::string_view stored_hash, std::string_view password);

bool constant_time_equal(std::string_view a, std::string_view b);

// The token of an Authorization header ("Bearer TOKEN"); empty when it names none.
std::string_view bearer_token(std::string_view authorization);

}  // namespace quillet
