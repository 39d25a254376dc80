// The configuration file: anything but a valid one is refused with a reason, never a crash.
#include <cstdint>
#include <stdexcept>

#include "config.hpp"

using namespace quillet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Config c;
  try {
    apply_config_text(c, std::string_view(reinterpret_cast<const char*>(data), size), "fuzz.json");
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
