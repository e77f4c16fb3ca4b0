#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "app/cli.hpp"

namespace tarnel {

// The explain mode: reads and checks the policy file and tells what a run would do with the
// network and with each destination, without running, starting or writing anything. `cli` has a
// policy path and at least one destination. Returns 0 when the policy is valid, 1 when not.
int run_explain_mode(const Cli& cli);

// The known name nearest to `name` when it is close enough to be a likely slip (letter case, one
// or two letters wrong, missing, extra or swapped); empty when none is.
std::string nearest_name(std::string_view name, const std::vector<std::string_view>& known);

}  // namespace tarnel
