#pragma once

#include <cstdint>
#include <string_view>

namespace quillet {

// FNV-1a, 64 bits: kept beside each packed file at build time and compared when the file is served, so an
// entry damaged into other bytes of the right length is noticed. It finds accidents, not forgeries.
constexpr std::uint64_t checksumOf(std::string_view bytes) {
  std::uint64_t value = 14695981039346656037ull;
  for (char c : bytes) value = (value ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return value;
}

}  // namespace quillet
