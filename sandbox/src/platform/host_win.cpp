// The runner's system services on Windows.
#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <vector>

#include "platform/handle_win.hpp"
#include "platform/host.hpp"
#include "text/unicode.hpp"
#include "text/wide.hpp"

namespace tarnel::host {
namespace {

// Sharing for write_file and append_line, so other openers may read, write or delete the file
// while it is held.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool write_all(HANDLE handle, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    // Each WriteFile gets at most 0x10000000 bytes so the length fits a DWORD. The loop continues
    // with whatever a partial write left.
    const DWORD chunk = bytes.size() > 0x10000000 ? 0x10000000 : static_cast<DWORD>(bytes.size());
    // It stops at the first failed WriteFile, and GetLastError still holds that code for the
    // caller's last_error_text.
    if (!WriteFile(handle, bytes.data(), chunk, &written, nullptr)) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

// This must run straight after the failing call, before any other Win32 call replaces the thread's
// last error.
std::string last_error_text() {
  return os_error_text(GetLastError());
}

std::string_view parent_of(std::string_view path) {
  // Either separator counts, so "C:\a/b" gives "C:\a". A path with neither separator gives an
  // empty view, which stops the recursion in create_directories.
  const std::size_t slash = path.find_last_of("\\/");
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

}  // namespace

std::optional<std::string> profile_folder() {
  PWSTR path = nullptr;
  // CoTaskMemFree below runs whatever the result, and it accepts a null pointer.
  const HRESULT result = SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &path);
  std::optional<std::string> folder;
  // This is the strict conversion, unlike the lossy one in environment_snapshot, so the profile
  // path is never patched with replacement characters.
  if (SUCCEEDED(result) && path != nullptr) folder = from_utf16(as_utf16(path));
  CoTaskMemFree(path);
  return folder;
}

std::map<std::string, std::string> environment_snapshot() {
  std::map<std::string, std::string> variables;
  // The block is a run of null-terminated "name=value" strings that ends with an empty string;
  // that empty string is the L'\0' the loop stops on.
  LPWCH block = GetEnvironmentStringsW();
  if (block == nullptr) return variables;
  for (const wchar_t* entry = block; *entry != L'\0';) {
    const std::wstring_view text(entry);
    // A leading "=" belongs to the name (the per-drive current directories "=C:=C:\...").
    const std::size_t equals = text.find(L'=', 1);
    if (equals != std::wstring_view::npos) {
      // The lossy conversion keeps every variable, with U+FFFD for bad code units. emplace keeps
      // the first of duplicate names.
      variables.emplace(from_utf16_lossy(as_utf16(text.substr(0, equals))),
                        from_utf16_lossy(as_utf16(text.substr(equals + 1))));
    }
    // Steps past this string and its terminator to the next entry.
    entry += text.size() + 1;
  }
  FreeEnvironmentStringsW(block);
  return variables;
}

std::optional<std::string> process_variable(const std::string& name) {
  const std::wstring wide_name = to_wide(name);
  // The buffer starts at 256 wide characters. A longer value makes the call report the size it
  // needs.
  std::vector<wchar_t> buffer(256);
  for (;;) {
    // An empty value also returns 0; only ERROR_ENVVAR_NOT_FOUND tells absence apart.
    SetLastError(ERROR_SUCCESS);
    const DWORD length = GetEnvironmentVariableW(wide_name.c_str(), buffer.data(),
                                                 static_cast<DWORD>(buffer.size()));
    if (length == 0) {
      if (GetLastError() != ERROR_SUCCESS) return std::nullopt;
      return std::string();
    }
    // A result smaller than the buffer is the copied length without the terminator. Otherwise it
    // is the size needed, terminator included: a 300-character value returns 301, the buffer grows
    // to 301, and the retry fits.
    if (length < buffer.size())
      return from_utf16(
          std::u16string_view(reinterpret_cast<const char16_t*>(buffer.data()), length));
    buffer.resize(length);
  }
}

std::string join_path(std::string_view folder, std::string_view name) {
  std::string path(folder);
  // "C:\dir" plus "x" gives "C:\dir\x". A folder that already ends in '\' or '/' gets no extra
  // separator, and "" plus "x" gives "\x".
  if (path.empty() || (path.back() != '\\' && path.back() != '/')) path.push_back('\\');
  path.append(name);
  return path;
}

std::optional<std::string> system_message(std::uint32_t code) {
  LPWSTR buffer = nullptr;
  // FORMAT_MESSAGE_ALLOCATE_BUFFER has the system allocate the text, hence the LocalFree below.
  // IGNORE_INSERTS keeps "%1"-style placeholders literal instead of reading absent arguments.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  std::optional<std::string> text;
  if (length != 0 && buffer != nullptr) {
    // Trimming drops the line break that system messages end with.
    text = std::string(unicode::trim(from_utf16_lossy(as_utf16({buffer, length}))));
  }
  if (buffer != nullptr) LocalFree(buffer);
  return text;
}

std::string os_error_text(std::uint32_t code) {
  // The result reads "<message> (os error 5)", or "Win32 error 5 (os error 5)" when the system has
  // no text for the code.
  return system_message(code).value_or("Win32 error " + std::to_string(code)) + " (os error " +
         std::to_string(code) + ")";
}

tl::expected<void, std::string> create_directories(const std::string& path) {
  // The whole path is tried first. Parents are created only when Windows reports
  // ERROR_PATH_NOT_FOUND.
  if (CreateDirectoryW(to_wide(path).c_str(), nullptr)) return {};
  const DWORD error = GetLastError();
  // A file (not a folder) of that name fails the is_directory check and falls through to the
  // error.
  if (error == ERROR_ALREADY_EXISTS && is_directory(path)) return {};
  if (error == ERROR_PATH_NOT_FOUND) {
    const std::string_view parent = parent_of(path);
    if (!parent.empty()) {
      if (auto made = create_directories(std::string(parent)); !made) return made;
      if (CreateDirectoryW(to_wide(path).c_str(), nullptr)) return {};
      // Another run may have created it in between.
      if (GetLastError() == ERROR_ALREADY_EXISTS && is_directory(path)) return {};
      // This reports the retry's error, not the first one.
      return tl::unexpected(last_error_text());
    }
  }
  // Any other code, or a missing parent with no separator to split on, is reported as the first
  // failure.
  return tl::unexpected(os_error_text(error));
}

bool metadata_readable(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  // Succeeds for files and folders alike; only the return value is used.
  return GetFileAttributesExW(to_wide(path).c_str(), GetFileExInfoStandard, &data) != 0;
}

bool is_directory(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(to_wide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

tl::expected<void, std::string> write_file(const std::string& path, std::string_view bytes,
                                           bool /*executable*/) {
  // CREATE_ALWAYS truncates an existing file or creates a new one. The executable flag has no
  // Windows counterpart and is ignored.
  const Handle file(CreateFileW(to_wide(path).c_str(), GENERIC_WRITE, kShareAll, nullptr,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  // The handle is closed by Handle's destructor on both returns, after the error text has been
  // built.
  if (!file.valid() || !write_all(file.get(), bytes)) return tl::unexpected(last_error_text());
  return {};
}

void remove_file(const std::string& path) {
  DeleteFileW(to_wide(path).c_str());
}

void append_line(const std::string& path, std::string_view text) {
  // FILE_APPEND_DATA alone makes each write land at the file's current end, and OPEN_ALWAYS
  // creates the file if it is missing.
  const Handle file(CreateFileW(to_wide(path).c_str(), FILE_APPEND_DATA, kShareAll, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return;
  // Two writes: concurrent runs may interleave between a line and its end.
  write_all(file.get(), text);
  write_all(file.get(), "\n");
}

// A console shows bytes in its own code page (an OEM one by default), so it gets the text as
// UTF-16; a pipe or file gets the UTF-8 bytes unchanged.
void write_standard_error(std::string_view text) {
  const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  // With no standard error handle, the text is dropped.
  if (error == nullptr || error == INVALID_HANDLE_VALUE) return;
  DWORD console_mode = 0;
  // GetConsoleMode fails for anything that is not a console, which is how pipes and files are told
  // apart.
  if (!GetConsoleMode(error, &console_mode)) {
    write_all(error, text);
    return;
  }
  const std::u16string wide = to_utf16(text);
  std::u16string_view rest = wide;
  while (!rest.empty()) {
    DWORD written = 0;
    // Each WriteConsoleW call gets at most 0x4000 UTF-16 units. A call that writes nothing ends
    // the loop so it cannot spin.
    const DWORD chunk = rest.size() > 0x4000 ? 0x4000 : static_cast<DWORD>(rest.size());
    if (!WriteConsoleW(error, rest.data(), chunk, &written, nullptr) || written == 0) return;
    rest.remove_prefix(written);
  }
}

}  // namespace tarnel::host
