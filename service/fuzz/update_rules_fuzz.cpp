// The update-rule file: read, kept, written back the same, and matched against clients.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "update_policy.hpp"

using namespace quillet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto j = parse_json(text);
  if (!j) return 0;
  std::vector<UpdateRule> rules;
  try {
    rules = parse_update_rules(*j);
  } catch (const std::invalid_argument&) {
    return 0;  // refused with a reason: what operators are told
  }
  // What is written back reads as the same rules.
  const Json written = rules_to_json(rules);
  if (rules_to_json(parse_update_rules(written)) != written) std::abort();
  // Rules use the clients' own texts, so try them on clients made of the rules' texts.
  for (const auto& rule : rules) {
    const ClientIdentity client{rule.product.value_or(""), rule.platform.value_or("windows"),
                                rule.version_below.value_or(rule.version.value_or("0.1.5")), rule.build.value_or("7")};
    const Json info = update_info(rules, client);
    if (!string_member(info, "policy")) std::abort();
  }
  return 0;
}
