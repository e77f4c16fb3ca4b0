// Pipes on Windows: anonymous pipe HANDLEs, created non-inheritable; a launch makes inheritable
// only the ends it passes on.
#include <windows.h>

#include <charconv>

#include "platform/handle_win.hpp"
#include "platform/host.hpp"
#include "platform/pipe.hpp"

namespace tarnel {
namespace {

// One read from a pipe; 0 only at end of stream. A successful read of no bytes is a writer's
// zero-length write, not the end: that is ERROR_BROKEN_PIPE.
tl::expected<std::size_t, std::string> read_some(HANDLE pipe, char* buffer, DWORD size) {
  for (;;) {
    DWORD n = 0;
    if (ReadFile(pipe, buffer, size, &n, nullptr)) {
      if (n != 0) return static_cast<std::size_t>(n);
      continue;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_BROKEN_PIPE) return std::size_t{0};
    return tl::unexpected(host::os_error_text(error));
  }
}

}  // namespace

// Standard handles are no pipe handles of ours, so nothing needs moving out of their way.
tl::expected<PipeEnds, std::string> make_pipe() {
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, nullptr, 0)) {
    return tl::unexpected(host::os_error_text(GetLastError()));
  }
  return PipeEnds{reinterpret_cast<NativeHandle>(read_end),
                  reinterpret_cast<NativeHandle>(write_end)};
}

tl::expected<std::size_t, std::string> read_chunk(NativeHandle pipe, char* buffer,
                                                  std::size_t size) {
  constexpr std::size_t kLargest = 1 << 20;
  return read_some(as_handle(pipe), buffer, static_cast<DWORD>(size > kLargest ? kLargest : size));
}

tl::expected<void, std::string> write_all(NativeHandle pipe, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD chunk = bytes.size() > 0x100000 ? 0x100000 : static_cast<DWORD>(bytes.size());
    if (!WriteFile(as_handle(pipe), bytes.data(), chunk, &written, nullptr)) {
      return tl::unexpected(host::os_error_text(GetLastError()));
    }
    bytes.remove_prefix(written);
  }
  return {};
}

void close_handle(NativeHandle handle) noexcept {
  CloseHandle(as_handle(handle));
}

std::string handle_text(NativeHandle handle) {
  return std::to_string(static_cast<std::uintptr_t>(handle));
}

tl::expected<std::string, std::string> read_inherited_pipe(std::string_view text) {
  std::uintptr_t value = 0;
  const auto [end, parse_error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (parse_error != std::errc{} || end != text.data() + text.size() || value == 0) {
    return tl::unexpected("not a handle: " + std::string(text));
  }
  const Handle handle(reinterpret_cast<HANDLE>(value));
  std::string contents;
  char buffer[65536];
  for (;;) {
    auto n = read_some(handle.get(), buffer, sizeof buffer);
    if (!n) return tl::unexpected(std::move(n.error()));
    if (*n == 0) return contents;
    contents.append(buffer, *n);
  }
}

}  // namespace tarnel
