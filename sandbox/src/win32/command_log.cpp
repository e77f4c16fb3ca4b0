#include "win32/command_log.hpp"

#include "win32/host.hpp"

namespace tarnel {

std::string summarize_command(const std::vector<std::string>& command) {
  std::string summary;
  for (std::size_t i = 0; i < command.size(); ++i) {
    if (i != 0) summary.push_back(' ');
    summary += command[i];
  }
  if (summary.size() <= kSummaryLimit) return summary;
  const auto continuation = [&](std::size_t at) {
    return (static_cast<unsigned char>(summary[at]) & 0xC0) == 0x80;
  };
  // A UTF-8 character has at most three continuation bytes; beyond that the text is not UTF-8
  // and the plain byte cut is as good as any.
  std::size_t cut = kSummaryLimit;
  while (cut > kSummaryLimit - 3 && continuation(cut)) --cut;
  if (continuation(cut)) cut = kSummaryLimit;
  summary.resize(cut);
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
