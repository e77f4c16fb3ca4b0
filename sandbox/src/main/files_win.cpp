/*
 * Windows versions of the same file helpers: paths are converted from UTF-8 to UTF-16, a file is
 * read in 16 KiB chunks until ReadFile reports zero bytes, and a system error code becomes trimmed
 * FormatMessage text followed by the code.
 */
#include <windows.h>

#include "main/files.hpp"
#include "main/unicode.hpp"
#include "main/wide.hpp"

namespace tarnel {

std::string os_error_text(int code) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string message;
  if (length != 0 && buffer != nullptr) {
    message = std::string(unicode::trim(to_utf8(std::wstring_view(buffer, length))));
  }
  if (buffer != nullptr) LocalFree(buffer);
  // When the system has no text for the code, e.g. 123456, the result is "Win32 error 123456 (os
  // error 123456)".
  if (message.empty()) message = "Win32 error " + std::to_string(code);
  return message + " (os error " + std::to_string(code) + ")";
}

tl::expected<std::string, std::string> read_file_bytes(const std::string& path) {
  HANDLE file = CreateFileW(to_wide(path).c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return tl::unexpected(os_error_text(static_cast<int>(GetLastError())));
  }
  std::string bytes;
  char chunk[16384];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file, chunk, sizeof chunk, &n, nullptr)) {
      const DWORD code = GetLastError();
      CloseHandle(file);
      return tl::unexpected(os_error_text(static_cast<int>(code)));
    }
    if (n == 0) break;
    bytes.append(chunk, n);
  }
  CloseHandle(file);
  return bytes;
}

void delete_file_quietly(const std::string& path) {
  DeleteFileW(to_wide(path).c_str());
}

}  // namespace tarnel
