#include <csignal>

#include <pthread.h>

#include "platform/broken_pipe.hpp"

namespace tarnel {

void ignore_broken_pipe() noexcept {
  std::signal(SIGPIPE, SIG_IGN);
}

void block_broken_pipe_in_this_thread() noexcept {
  // A SIGPIPE raised by this thread's writes stays pending on it, and the write fails with EPIPE.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace tarnel
