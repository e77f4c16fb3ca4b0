// The child's environment block from any set of variables: "name=value" entries, each ended by a
// NUL and the block by one more, in strictly ascending order of (upper-case name, name), one per
// variable, and every valid UTF-8 name and value back unchanged.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runner/child_environment.hpp"
#include "text/unicode.hpp"
#include "text/utf16.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | c >> 6));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | c >> 12));
    out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | c >> 18));
    out.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Text as the system can hold it: no NUL, and in a name no "=" after the first character. Mostly
// valid UTF-8 from code points that case-map in interesting ways; sometimes raw bytes.
std::string make_text(FuzzedDataProvider& input, bool name, bool& valid) {
  std::string text;
  const bool raw = input.ConsumeIntegralInRange<int>(0, 7) == 0;
  valid = valid && !raw;
  for (auto n = input.ConsumeIntegralInRange<int>(name ? 1 : 0, 12); n > 0; --n) {
    if (raw) {
      text.push_back(static_cast<char>(input.ConsumeIntegralInRange<int>(1, 255)));
    } else {
      char32_t c = 0;
      switch (input.ConsumeIntegralInRange<int>(0, 3)) {
        case 0:
          c = input.ConsumeIntegralInRange<char32_t>(1, 0x7F);
          break;
        case 1:
          c = input.PickValueInArray<char32_t>(
              {U'a', U'A', U'_', U'ß', U'ǅ', U'ı', U'İ', U'ﬀ', U'ŉ', U'ΐ', U'ς', U'Σ', U'𐐨'});
          break;
        case 2:
          c = input.ConsumeIntegralInRange<char32_t>(0x80, 0xFFFF);
          break;
        default:
          c = input.ConsumeIntegralInRange<char32_t>(0x10000, 0x10FFFF);
      }
      if (c >= 0xD800 && c <= 0xDFFF) c = U'?';
      append_utf8(text, c);
    }
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\0' || (name && i > 0 && text[i] == '=')) text[i] = '_';
  }
  if (name && text.empty()) text = "_";
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  tarnel::ChildEnvironment env;
  bool valid = true;
  while (input.remaining_bytes() > 0 && env.size() < 64) {
    std::string name = make_text(input, true, valid);
    std::string value = make_text(input, false, valid);
    env.insert_or_assign(std::move(name), std::move(value));
  }

  const auto sorted = tarnel::sorted_environment(env);
  require(sorted.size() == env.size());
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const auto found = env.find(sorted[i].first);
    require(found != env.end() && found->second == sorted[i].second);
    if (i > 0) {
      const auto before =
          std::pair(tarnel::unicode::to_upper(sorted[i - 1].first), sorted[i - 1].first);
      const auto after = std::pair(tarnel::unicode::to_upper(sorted[i].first), sorted[i].first);
      require(before < after);
    }
  }

  const std::u16string block = tarnel::build_environment_block(env);
  // Even an empty block ends in two NULs: CreateProcessW reads up to the first empty entry.
  require(block.size() >= 2 && block[block.size() - 1] == u'\0' &&
          block[block.size() - 2] == u'\0');
  std::vector<std::u16string_view> entries;
  const std::u16string_view units(block.data(), block.size() - 1);
  for (std::size_t start = 0; start < units.size();) {
    const std::size_t end = units.find(u'\0', start);
    require(end != std::u16string_view::npos);
    entries.push_back(units.substr(start, end - start));
    start = end + 1;
  }
  if (env.empty()) {
    require(entries.size() <= 1 && (entries.empty() || entries[0].empty()));
    return 0;
  }
  require(entries.size() == sorted.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto text = tarnel::from_utf16(entries[i]);
    require(text.has_value());
    if (valid) require(*text == sorted[i].first + "=" + sorted[i].second);
  }
  return 0;
}
