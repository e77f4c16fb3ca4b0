#include "main/entry.hpp"

namespace tarnel {

int run_entry(int, char**) { return 1; }

}  // namespace tarnel
