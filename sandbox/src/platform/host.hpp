#pragma once
// The operating-system services the runner needs, behind one narrow interface: the real Windows
// calls in host_win.cpp, a POSIX stand-in in host_posix.cpp. Paths and texts are UTF-8.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace tarnel::host {

// The user's profile folder: SHGetKnownFolderPath(FOLDERID_Profile) on Windows, $HOME (else the
// passwd entry) on POSIX. nullopt when it is unavailable or not valid Unicode.
std::optional<std::string> profile_folder();

// Every variable of the helper's own process. Windows: entries whose name begins with "=" are kept,
// text that is not valid UTF-16 is carried with U+FFFD. POSIX: bytes are carried unchanged.
std::map<std::string, std::string> environment_snapshot();

// One variable of the helper's own process, looked up the way the system does (Windows ignores
// case). nullopt when absent or not valid Unicode; an empty value is present.
std::optional<std::string> process_variable(const std::string& name);

// SBX_DEBUG counts by presence alone.
inline bool debug_switch_present() {
  return process_variable("SBX_DEBUG").has_value();
}

// folder + the platform's separator + name.
std::string join_path(std::string_view folder, std::string_view name);

// The system's message for an error code, white space trimmed; nullopt when there is none.
std::optional<std::string> system_message(std::uint32_t code);
// "<system message> (os error <code>)", the form of every file-system error the runner reports.
std::string os_error_text(std::uint32_t code);

// Creates the folder and any missing parents; an existing folder is not an error.
tl::expected<void, std::string> create_directories(const std::string& path);
// True when the path's metadata can be read (following links).
bool metadata_readable(const std::string& path);
bool is_directory(const std::string& path);
// Creates or truncates the file (shared for read, write and delete) and writes the bytes.
// `executable` makes a new POSIX file mode 0755; Windows has no such bit.
tl::expected<void, std::string> write_file(const std::string& path, std::string_view bytes,
                                           bool executable = false);
// Deletes a file; the outcome is not reported.
void remove_file(const std::string& path);
// Opens the file for appending (created if missing, shared for read, write and delete), writes the
// text and then a line feed as two separate unbuffered writes, and closes it. Errors are ignored.
void append_line(const std::string& path, std::string_view text);
// Writes the bytes unchanged (no newline translation) to the helper's standard error.
void write_standard_error(std::string_view text);

}  // namespace tarnel::host
