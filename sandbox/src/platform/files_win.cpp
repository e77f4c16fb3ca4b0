#include <windows.h>

#include "platform/files.hpp"
#include "platform/host.hpp"
#include "text/unicode.hpp"
#include "text/wide.hpp"

namespace tarnel {

tl::expected<std::string, std::string> read_file_bytes(const std::string& path) {
  // Reads the whole file through a Win32 handle in 16 KiB chunks. The file is opened with full
  // sharing, so other processes may write, rename or delete it while it is read. OPEN_EXISTING
  // makes a missing file an error rather than creating it.
  HANDLE file = CreateFileW(to_wide(path).c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return tl::unexpected(host::os_error_text(GetLastError()));
  }
  std::string bytes;
  char chunk[16384];
  for (;;) {
    DWORD n = 0;
    // On a failed read the code is taken before CloseHandle, which may reset the last error.
    if (!ReadFile(file, chunk, sizeof chunk, &n, nullptr)) {
      const DWORD code = GetLastError();
      CloseHandle(file);
      return tl::unexpected(host::os_error_text(code));
    }
    // On a synchronous file handle, a successful read of zero bytes means end of file.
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
