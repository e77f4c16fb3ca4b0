/*
 * Moving a Process hands over its handle or pid and leaves 0 behind, so the moved-from object no
 * longer releases it.
 */
#include "platform/process.hpp"

#include <utility>

namespace tarnel {

Process::Process(Process&& other) noexcept : process_(std::exchange(other.process_, 0)) {}

Process& Process::operator=(Process&& other) noexcept {
  // On a self-move, release would empty the object, and then the zeroed value would be taken back.
  if (this != &other) {
    release();
    process_ = std::exchange(other.process_, 0);
  }
  return *this;
}

Process::~Process() {
  release();
}

}  // namespace tarnel
