/*
 * Windows side of LogFile: the handle is opened for append-only writes with full sharing and kept
 * as an intptr_t. append loops WriteFile until every byte is taken.
 */
#include <windows.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "platform/log_file.hpp"

#include "platform/files.hpp"
#include "platform/handle_win.hpp"
#include "platform/host.hpp"
#include "text/wide.hpp"

namespace tarnel {
tl::expected<LogFile, std::string> LogFile::open(const std::string& path) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end of the file, atomically
  // with respect to other appenders.
  const HANDLE handle = CreateFileW(to_wide(path).c_str(), FILE_APPEND_DATA,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  // INVALID_HANDLE_VALUE is -1 as an integer, so a LogFile that has been built never holds the
  // moved-from marker.
  if (handle == INVALID_HANDLE_VALUE) return tl::unexpected(host::os_error_text(GetLastError()));
  return LogFile(reinterpret_cast<std::intptr_t>(handle));
}

LogFile::~LogFile() {
  if (handle_ != -1) CloseHandle(as_handle(handle_));
}

bool LogFile::append(std::string_view bytes) {
  while (!bytes.empty()) {
    // Each call is capped at MAXDWORD bytes, the largest length WriteFile takes.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), MAXDWORD));
    DWORD written = 0;
    // A write that takes zero bytes counts as failure, so the loop cannot spin.
    if (!WriteFile(as_handle(handle_), bytes.data(), chunk, &written, nullptr) || written == 0) {
      return false;
    }
    bytes.remove_prefix(written);
  }
  return true;
}

bool LogFile::on_disk() const {
  // Pipes, consoles and character devices report other types, so on_disk is false for them.
  return GetFileType(as_handle(handle_)) == FILE_TYPE_DISK;
}

}  // namespace tarnel
