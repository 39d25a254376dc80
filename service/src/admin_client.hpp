#pragma once
// `quillet-service admin …`: the operators' commands, sent to the running service over loopback HTTP.
#include <string>
#include <vector>

namespace quillet {

// Returns the process exit status; prints results on stdout and problems on stderr.
int run_admin(const std::vector<std::string>& args);

}  // namespace quillet
