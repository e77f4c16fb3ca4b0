#pragma once
// Lookup structures that answer a PatternSet query without walking its lists, yet pick exactly the
// entry the ordered walk would: the first exact entry, then the earliest matching wildcard, then
// for the earliest address that any network contains, the earliest such network.
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "network/matcher.hpp"

namespace tarnel {

class PatternIndex {
 public:
  explicit PatternIndex(std::span<const DestinationPattern> patterns);

  // Position in `patterns` of the deciding entry. `host` is already normalized.
  std::optional<std::size_t> find(std::string_view host,
                                  std::span<const IpAddress> addresses) const;

 private:
  struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using PositionMap = std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>>;

  struct Bits128 {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    auto operator<=>(const Bits128&) const = default;
  };

  // The address space cut into segments, each labelled with the earliest network covering it.
  // CIDR blocks are nested or disjoint, which makes one sweep over the sorted blocks enough.
  template <typename Key>
  class NetworkTable {
   public:
    struct Block {
      Key first;
      Key last;
      std::uint32_t position;
    };
    void build(std::vector<Block> blocks);
    std::uint32_t find(Key address) const;  // kNone when no network covers it

   private:
    void mark(Key start, std::uint32_t position);
    std::vector<Key> starts_;
    std::vector<std::uint32_t> positions_;
  };

  static Bits128 to_bits(const boost::asio::ip::address_v6& address);
  std::uint32_t find_network(const IpAddress& address) const;

  static constexpr std::uint32_t kNone = UINT32_MAX;

  PositionMap exact_;
  PositionMap wildcard_;
  // Lengths of the wildcard suffixes present: only host suffixes of these lengths are looked up.
  std::vector<bool> suffix_lengths_;
  NetworkTable<std::uint32_t> v4_;
  NetworkTable<Bits128> v6_;
};

}  // namespace tarnel
