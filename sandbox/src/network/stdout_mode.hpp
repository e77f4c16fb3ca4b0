#pragma once

namespace tarnel {

// Standard output writes its bytes unchanged (no "\r\n" for "\n" on Windows): the readiness line
// ends with exactly one line feed.
void set_binary_stdout();

}  // namespace tarnel
