/*
 * Opens a log file for appending on Windows and writes byte strings to it, with helpers that
 * convert between UTF-8 and UTF-16 and turn system error codes into text. LogFile::open converts
 * the UTF-8 path to UTF-16, opens or creates the file, and on failure returns the system message
 * instead of a LogFile. The handle is held as an integer and cast back by native() for each write
 * and for closing. append loops until every byte is written or a write fails.
 */
#include <windows.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "network/log_file.hpp"

namespace tarnel {
namespace {

// Two passes: the call with a null buffer returns the UTF-16 length, and the second call fills a
// string of exactly that size. Empty input returns at once without calling the API.
std::wstring widen(std::string_view text) {
  if (text.empty()) return {};
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

// Same two-pass scheme as widen, from UTF-16 back to UTF-8.
std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                      nullptr, nullptr);
  return out;
}

// FormatMessageW allocates the message buffer itself. The trailing CR, LF and spaces of the system
// text are stripped, and the code is appended, so code 2 yields "<text> (os error 2)". When no
// message exists, length is 0 and "unknown error" is used.
std::string os_error_text(DWORD error) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring_view message(buffer, length);
  while (!message.empty() &&
         (message.back() == L'\r' || message.back() == L'\n' || message.back() == L' ')) {
    message.remove_suffix(1);
  }
  std::string text = message.empty() ? "unknown error" : narrow(message);
  // Freed only after narrow has copied the text out of the buffer.
  if (buffer != nullptr) LocalFree(buffer);
  return text + " (os error " + std::to_string(error) + ")";
}

HANDLE native(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

}  // namespace

tl::expected<LogFile, std::string> LogFile::open(const std::string& path) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end of the file, atomically
  // with respect to other appenders.
  const HANDLE handle = CreateFileW(widen(path).c_str(), FILE_APPEND_DATA,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  // GetLastError is read right after the failed call, before anything else can overwrite it.
  if (handle == INVALID_HANDLE_VALUE) return tl::unexpected(os_error_text(GetLastError()));
  return LogFile(reinterpret_cast<std::intptr_t>(handle));
}

LogFile::~LogFile() {
  // A handle_ of -1 is never closed.
  if (handle_ != -1) CloseHandle(native(handle_));
}

// WriteFile takes a DWORD length, so inputs longer than MAXDWORD go in pieces. A short write
// removes only the bytes written, and the loop retries the rest. A failed call or zero bytes
// written returns false, so the loop cannot spin. Bytes already written stay in the file.
bool LogFile::append(std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), MAXDWORD));
    DWORD written = 0;
    if (!WriteFile(native(handle_), bytes.data(), chunk, &written, nullptr) || written == 0) {
      return false;
    }
    bytes.remove_prefix(written);
  }
  return true;
}

}  // namespace tarnel
