/*
 * Parses IPv4 and IPv6 addresses and networks from text, and writes addresses back as text,
 * without the platform's C library. A Reader walks the text with one position that a failed read
 * restores, so a caller can try one form and then another at the same place. The public parsers
 * succeed only when the read consumes the whole text. parse_ip_network splits at the first slash
 * and reads the prefix as a netmask or as a decimal length. address_text rebuilds the canonical
 * text from the address bytes.
 */
#include "policy/ip_text.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <utility>

namespace tarnel {
namespace {

using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;

// A reading position; every read either consumes what it read or leaves the position alone.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool at_end() const { return at_ == text_.size(); }

  bool read_char(char c) {
    if (at_end() || text_[at_] != c) return false;
    ++at_;
    return true;
  }

  // A dotted quad; the parts have no leading zeros.
  std::optional<std::array<std::uint8_t, 4>> read_ipv4() {
    // Remembering start lets any failure rewind over dots and digits already consumed, so
    // read_groups can fall back to a hex group at the same place.
    const std::size_t start = at_;
    std::array<std::uint8_t, 4> bytes{};
    for (std::size_t i = 0; i < 4; ++i) {
      std::size_t digits = 0;
      unsigned value = 0;
      if (i > 0 && !read_char('.')) return fail(start);
      // A part that starts with "0" and has more digits fails only after the loop: "0" alone is
      // kept, "01" is rejected.
      const bool leading_zero = !at_end() && text_[at_] == '0';
      while (!at_end() && is_digit(text_[at_])) {
        value = value * 10 + static_cast<unsigned>(text_[at_] - '0');
        // A fourth digit fails at once, so "1000" is rejected as a part without reaching the 255
        // check.
        if (++digits > 3) return fail(start);
        ++at_;
      }
      if (digits == 0 || value > 255 || (leading_zero && digits > 1)) return fail(start);
      bytes[i] = static_cast<std::uint8_t>(value);
    }
    return bytes;
  }

  // One to four hex digits.
  std::optional<std::uint16_t> read_group() {
    const std::size_t start = at_;
    unsigned value = 0;
    std::size_t digits = 0;
    while (!at_end()) {
      const int digit = hex_value(text_[at_]);
      if (digit < 0) break;
      // A fifth hex digit rewinds the whole group rather than leaving four digits read.
      if (++digits > 4) return fail(start);
      value = value * 16 + static_cast<unsigned>(digit);
      ++at_;
    }
    // With no digit read the position has not moved, so a plain nullopt is enough here.
    if (digits == 0) return std::nullopt;
    return static_cast<std::uint16_t>(value);
  }

  // Colon-separated groups into `groups`, the last two of which may be a dotted quad. Returns
  // how many were read and whether a dotted quad ended them.
  std::pair<std::size_t, bool> read_groups(std::span<std::uint16_t> groups) {
    for (std::size_t i = 0; i < groups.size(); ++i) {
      const std::size_t before = at_;
      if (i > 0 && !read_char(':')) return {i, false};
      if (i + 1 < groups.size()) {
        if (const auto quad = read_ipv4()) {
          groups[i] = static_cast<std::uint16_t>((*quad)[0] << 8 | (*quad)[1]);
          groups[i + 1] = static_cast<std::uint16_t>((*quad)[2] << 8 | (*quad)[3]);
          return {i + 2, true};
        }
      }
      const auto group = read_group();
      if (!group) {
        // The colon read for this group is given back, leaving the position on the ':'. That is
        // how read_ipv6 finds "::" after a head like "1" in "1::2".
        at_ = before;
        return {i, false};
      }
      groups[i] = *group;
    }
    return {groups.size(), false};
  }

  std::optional<std::array<std::uint16_t, 8>> read_ipv6() {
    const std::size_t start = at_;
    std::array<std::uint16_t, 8> head{};
    const auto [head_size, head_quad] = read_groups(head);
    if (head_size == 8) return head;
    // A dotted quad only ends the address; "::" must stand for at least one zero group.
    if (head_quad || !read_char(':') || !read_char(':')) return fail(start);
    std::array<std::uint16_t, 7> tail{};
    // At most 7 - head_size tail groups fit, so "::" covers at least one group. After a
    // seven-group head the span is empty, and anything after "::" is left unread, which makes the
    // caller's at_end check fail.
    const auto [tail_size, tail_quad] = read_groups(std::span(tail).first(7 - head_size));
    for (std::size_t i = 0; i < tail_size; ++i) head[8 - tail_size + i] = tail[i];
    return head;
  }

 private:
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }
  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  // Rewinds to start. nullopt_t converts to any optional, so each reader can return fail(start)
  // directly.
  std::nullopt_t fail(std::size_t start) {
    at_ = start;
    return std::nullopt;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

address_v4 to_address(const std::array<std::uint8_t, 4>& bytes) {
  return address_v4(address_v4::bytes_type{bytes[0], bytes[1], bytes[2], bytes[3]});
}

address_v6 to_address(const std::array<std::uint16_t, 8>& groups) {
  address_v6::bytes_type bytes{};
  for (std::size_t i = 0; i < 8; ++i) {
    bytes[2 * i] = static_cast<unsigned char>(groups[i] >> 8);
    bytes[2 * i + 1] = static_cast<unsigned char>(groups[i] & 0xFF);
  }
  return address_v6(bytes);
}

// A decimal prefix: optional "+", then digits (leading zeros allowed) up to `max`.
std::optional<unsigned> parse_prefix(std::string_view text, unsigned max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > max) return std::nullopt;
  }
  return value;
}

std::optional<unsigned> netmask_prefix(const address_v4& mask) {
  const std::uint32_t bits = mask.to_uint();
  const auto ones = static_cast<unsigned>(std::countl_one(bits));
  // Contiguous from the top: nothing set after the leading ones.
  if (ones < 32 && (bits << ones) != 0) return std::nullopt;
  return ones;
}

}  // namespace

std::optional<address_v4> parse_ipv4_text(std::string_view text) {
  Reader reader(text);
  const auto bytes = reader.read_ipv4();
  if (!bytes || !reader.at_end()) return std::nullopt;
  return to_address(*bytes);
}

std::optional<address_v6> parse_ipv6_text(std::string_view text) {
  Reader reader(text);
  const auto groups = reader.read_ipv6();
  if (!groups || !reader.at_end()) return std::nullopt;
  return to_address(*groups);
}

std::optional<IpNetwork> parse_ip_network(std::string_view text) {
  const std::size_t slash = text.find('/');
  const std::string_view address = text.substr(0, slash);
  const std::optional<std::string_view> prefix =
      slash == std::string_view::npos ? std::nullopt : std::optional(text.substr(slash + 1));
  // Everything after the first slash is the prefix, so a second slash makes the whole text
  // invalid.
  if (prefix && prefix->find('/') != std::string_view::npos) return std::nullopt;

  if (const auto v4 = parse_ipv4_text(address)) {
    if (!prefix) return IpNetwork{*v4, 32};
    // A text that reads as an address is a netmask or nothing.
    if (const auto mask = parse_ipv4_text(*prefix)) {
      if (const auto length = netmask_prefix(*mask)) return IpNetwork{*v4, *length};
      return std::nullopt;
    }
    if (const auto length = parse_prefix(*prefix, 32)) return IpNetwork{*v4, *length};
    return std::nullopt;
  }
  // An IPv6 network takes only a decimal prefix. A bad prefix falls through to nullopt.
  if (const auto v6 = parse_ipv6_text(address)) {
    if (!prefix) return IpNetwork{*v6, 128};
    if (const auto length = parse_prefix(*prefix, 128)) return IpNetwork{*v6, *length};
  }
  return std::nullopt;
}

namespace {

std::string dotted(const unsigned char* bytes) {
  // Four parts of at most three digits, plus three dots, fit in 15 characters and the terminator.
  char text[16];
  const int size =
      std::snprintf(text, sizeof text, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
  return std::string(text, static_cast<std::size_t>(size));
}

}  // namespace

std::string address_text(const IpAddress& address) {
  if (address.is_v4()) return dotted(address.to_v4().to_bytes().data());
  const auto bytes = address.to_v6().to_bytes();
  std::array<unsigned, 8> groups{};
  for (std::size_t i = 0; i < groups.size(); ++i) groups[i] = bytes[2 * i] << 8 | bytes[2 * i + 1];
  // Only addresses in ::ffff:0:0/96 get a dotted tail. Any other address is written in hex groups.
  if (groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 && groups[4] == 0 &&
      groups[5] == 0xFFFF) {
    return "::ffff:" + dotted(bytes.data() + 12);
  }
  // The first longest run of two or more zero groups becomes "::".
  std::size_t run_start = groups.size();
  // run_length starts at 1, so only runs of two or more are chosen, and a later run must be
  // strictly longer to win. Example 1:0:0:2:0:0:0:3 finds runs of 2 at index 1 and of 3 at index
  // 4, and prints "1:0:0:2::3".
  std::size_t run_length = 1;
  for (std::size_t i = 0; i < groups.size();) {
    std::size_t j = i;
    while (j < groups.size() && groups[j] == 0) ++j;
    if (j - i > run_length) {
      run_start = i;
      run_length = j - i;
    }
    // A zero run moves i past its end; a non-zero group steps by one.
    i = j == i ? i + 1 : j;
  }
  std::string text;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (i == run_start) {
      text += "::";
      i += run_length - 1;
      continue;
    }
    // No separator goes at the start or right after "::". That is why the last character is
    // checked rather than the index.
    if (!text.empty() && text.back() != ':') text += ':';
    char group[8];
    // %x prints lower case without leading zeros; four hex digits and the terminator fit in group.
    text.append(group,
                static_cast<std::size_t>(std::snprintf(group, sizeof group, "%x", groups[i])));
  }
  return text;
}

}  // namespace tarnel
