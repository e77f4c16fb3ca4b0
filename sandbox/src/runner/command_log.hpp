#pragma once
// The per-user command log: "<profile>/.tarnel-sandbox/sandbox_commands.qarn.log", one LF-ended
// UTF-8 line per record, opened and closed for every line. Logging never fails a run.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnel {

inline constexpr std::string_view kLogFolderName = ".tarnel-sandbox";
inline constexpr std::string_view kCommandLogName = "sandbox_commands.qarn.log";
inline constexpr std::size_t kSummaryLimit = 200;

// The arguments joined with single spaces, unquoted, with control characters escaped (\n, \r, \t,
// \xNN, and \u00NN for U+0080 to U+009F) so that an argument cannot add a record; then cut to at
// most 200 bytes, before a character or an escape that would cross the limit.
std::string summarize_command(const std::vector<std::string>& command);

// "SUCCESS: {summary}" for 0, else "FAILURE: {summary} (exit code {code as signed 32-bit})".
std::string completion_line(std::string_view summary, std::uint32_t exit_code);

// Appends line + LF to the log in `log_folder`; does nothing when the folder is not a directory.
// Every error is ignored.
void append_command_log(std::string_view line, const std::string& log_folder);

// Only with SBX_DEBUG present (any value): logs "DEBUG: {text}" and writes text + LF to standard
// error.
void debug_note(std::string_view text, const std::string& log_folder);

}  // namespace tarnel
