/*
 * Makes the per-run session id, and the sanitized token form that hosts, rules and labels take in
 * log and report text.
 */
#include "decision_log/session.hpp"

#include <chrono>

#include "platform/process_id.hpp"

namespace tarnel {

std::string make_session_id() {
  using namespace std::chrono;
  const auto since_epoch = system_clock::now().time_since_epoch();
  // A clock set before the epoch yields 0 milliseconds instead of a negative number.
  const auto millis =
      since_epoch.count() < 0 ? 0 : duration_cast<milliseconds>(since_epoch).count();
  return "sbx-" + std::to_string(current_process_id()) + "-" + std::to_string(millis);
}

std::string sanitize_token(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '_' || c == '*' || c == '-';
    out.push_back(keep ? static_cast<char>(c) : '_');
    // One "_" per character: skip the continuation bytes of a multi-byte UTF-8 sequence.
    ++i;
    // Only a lead byte (0xC0 and up) absorbs the 0x80–0xBF bytes after it, so "é" (C3 A9) gives
    // one "_", while a stray continuation byte gives its own "_".
    while (c >= 0xC0 && i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
      ++i;
  }
  return out;
}

}  // namespace tarnel
