#pragma once

namespace tarnel {

// Program entry: refuses foreign entry words, parses the command line, runs the selected mode.
// Returns the process exit status.
int run_entry(int argc, char** argv);

}  // namespace tarnel
