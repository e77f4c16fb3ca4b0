#pragma once

namespace tarnel {

// Standard output and error write their bytes unchanged (no "\r\n" for "\n" on Windows): every
// message and the readiness line end with exactly one line feed.
void set_binary_stdio();

}  // namespace tarnel
