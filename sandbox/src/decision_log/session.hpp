#pragma once
#include <string>
#include <string_view>

namespace tarnel {

// "sbx-{pid}-{unix milliseconds}"; identifies one run in both processes' log records.
std::string make_session_id();

// Keeps ASCII letters, digits and ". _ * -"; every other character (not byte) becomes one "_".
std::string sanitize_token(std::string_view text);

}  // namespace tarnel
