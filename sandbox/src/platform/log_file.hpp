#pragma once
// An append-only file that other handles, in this process or in others, may share.
#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace tarnel {

class LogFile {
 public:
  // Opens for appending, creating the file when missing and never truncating it; other openers may
  // read, write and delete it meanwhile. The error is the system's message with " (os error {})".
  static tl::expected<LogFile, std::string> open(const std::string& path);

  LogFile(LogFile&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
  LogFile& operator=(LogFile&&) = delete;
  ~LogFile();

  // Appends the bytes at the end of the file with one write, so that the appends of different
  // handles never interleave. False when the write failed.
  bool append(std::string_view bytes);

  // A file on disk: its writes finish without waiting for another process (a pipe's wait for
  // its reader).
  bool on_disk() const;

 private:
  explicit LogFile(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;  // file descriptor or HANDLE; -1 when moved from
};

}  // namespace tarnel
