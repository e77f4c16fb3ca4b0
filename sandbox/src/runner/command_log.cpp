#include "runner/command_log.hpp"

#include <utility>

#include "platform/host.hpp"

namespace tarnel {

namespace {

// The length of the UTF-8 character at `at`, or 0 when the bytes there are not one.
std::size_t utf8_length(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  if (length == 0 || lead > 0xF4 || at + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
  }
  return length;
}

std::string hex_escape(std::string_view prefix, unsigned value) {
  constexpr char kDigits[] = "0123456789abcdef";
  return std::string(prefix) + kDigits[value >> 4] + kDigits[value & 0xF];
}

// The printed form of the character (or stray byte) at `at`, and how many bytes it spans.
// Control characters are escaped: a record is one line, whatever the arguments hold.
std::pair<std::string, std::size_t> printed_unit(std::string_view text, std::size_t at) {
  const unsigned char byte = static_cast<unsigned char>(text[at]);
  switch (byte) {
    case '\n':
      return {"\\n", 1};
    case '\r':
      return {"\\r", 1};
    case '\t':
      return {"\\t", 1};
    default:
      break;
  }
  if (byte < 0x20 || byte == 0x7F) return {hex_escape("\\x", byte), 1};
  if (byte < 0x80) return {std::string(1, static_cast<char>(byte)), 1};
  const std::size_t length = utf8_length(text, at);
  // Not UTF-8: the byte stands as it is, as it did in the arguments.
  if (length == 0) return {std::string(1, static_cast<char>(byte)), 1};
  // C1 controls (U+0080 to U+009F), which some readers take for line ends (U+0085).
  const unsigned char second = static_cast<unsigned char>(text[at + 1]);
  if (byte == 0xC2 && second < 0xA0) return {hex_escape("\\u00", second), 2};
  return {std::string(text.substr(at, length)), length};
}

}  // namespace

std::string summarize_command(const std::vector<std::string>& command) {
  std::string joined;
  for (std::size_t i = 0; i < command.size(); ++i) {
    if (i != 0) joined.push_back(' ');
    joined += command[i];
  }
  // Escaped first, then cut: the cut falls between whole characters and whole escapes.
  std::string summary;
  for (std::size_t at = 0; at < joined.size();) {
    auto [unit, length] = printed_unit(joined, at);
    if (summary.size() + unit.size() > kSummaryLimit) break;
    summary += unit;
    at += length;
  }
  return summary;
}

std::string completion_line(std::string_view summary, std::uint32_t exit_code) {
  if (exit_code == 0) return "SUCCESS: " + std::string(summary);
  // Windows status codes such as 0xC0000005 read best as the negative NTSTATUS value.
  return "FAILURE: " + std::string(summary) + " (exit code " +
         std::to_string(static_cast<std::int32_t>(exit_code)) + ")";
}

void append_command_log(std::string_view line, const std::string& log_folder) {
  if (!host::is_directory(log_folder)) return;
  host::append_line(host::join_path(log_folder, kCommandLogName), line);
}

void debug_note(std::string_view text, const std::string& log_folder) {
  if (!host::debug_switch_present()) return;
  append_command_log("DEBUG: " + std::string(text), log_folder);
  host::write_standard_error(std::string(text) + "\n");
}

}  // namespace tarnel
