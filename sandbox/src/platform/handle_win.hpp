#pragma once
// An owned Win32 handle, closed when its owner goes. Included only by *_win.cpp files.
#include <windows.h>

#include <cstdint>
#include <utility>

namespace tarnel {

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset(HANDLE handle = nullptr) {
    if (valid()) CloseHandle(handle_);
    handle_ = handle;
  }
  HANDLE release() { return std::exchange(handle_, nullptr); }
  // Win32 calls fail with either null or INVALID_HANDLE_VALUE, depending on the call.
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_ = nullptr;
};

// The Win32 handle behind a handle value of the platform-neutral headers (an std::intptr_t), and
// back.
inline HANDLE as_handle(std::intptr_t value) {
  return reinterpret_cast<HANDLE>(value);
}
inline std::intptr_t as_native(HANDLE handle) {
  return reinterpret_cast<std::intptr_t>(handle);
}

}  // namespace tarnel
