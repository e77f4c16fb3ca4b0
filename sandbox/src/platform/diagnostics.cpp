/*
 * Escapes control characters for stderr lines and writes each line with one flushed write.
 * report_task_failure turns a task's exception into such a line when the debug switch is set.
 */
#include "platform/diagnostics.hpp"

#include <cstdio>
#include <stdexcept>

#include "platform/host.hpp"

namespace tarnel {

std::string escape_controls(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else if (b == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      const auto c1 = static_cast<unsigned char>(text[++i]);
      out += "\\u00";
      out += kHex[c1 >> 4];
      out += kHex[c1 & 0xF];
    } else if (b == '\\') {
      out += "\\\\";
    } else {
      out += static_cast<char>(b);
    }
  }
  return out;
}

void write_diagnostic_line(std::string_view text) {
  std::string line = escape_controls(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void report_task_failure(std::string_view task, const std::exception_ptr& failure) {
  // Nothing is written for a null failure or when the debug switch is absent.
  if (!failure || !host::debug_switch_present()) return;
  // Exceptions not derived from std::exception keep this placeholder text.
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  write_diagnostic_line("sandbox: " + std::string(task) + " failed: " + what);
}

}  // namespace tarnel
