#pragma once
// Whole-file reading and deletion with the operating system's own error texts.
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace tarnel {

// The file's bytes.
tl::expected<std::string, std::string> read_file_bytes(const std::string& path);

// The file's bytes, which must be UTF-8; the error is a finished text.
tl::expected<std::string, std::string> read_utf8_file(const std::string& path);

// Deletes the file; failures are ignored by design (clean-up at the end of a run).
void delete_file_quietly(const std::string& path);

}  // namespace tarnel
