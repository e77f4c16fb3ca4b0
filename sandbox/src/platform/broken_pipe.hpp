#pragma once

namespace tarnel {

// Writing to a pipe or socket whose reader has gone must fail the write, not end the process: the
// proxy's decision log may be a pipe, and its standard streams belong to a parent that may be
// gone. Process-wide; only for the proxy-only mode, which starts no programs that would inherit
// the ignored signal.
void ignore_broken_pipe() noexcept;

// The same for the calling thread only, for threads of ours that write to files a user named
// while the process may still start programs.
void block_broken_pipe_in_this_thread() noexcept;

}  // namespace tarnel
