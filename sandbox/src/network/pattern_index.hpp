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
#include <utility>
#include <vector>

#include "network/matcher.hpp"

namespace tarnel {

class PatternIndex {
 public:
  explicit PatternIndex(std::span<const DestinationPattern> patterns);

  // Position in `patterns` of the deciding entry. `host` is already normalized.
  std::optional<std::size_t> find(std::string_view host,
                                  std::span<const IpAddress> addresses) const;
  // Starts loading the memory that find(host, ...) will read, so that the cache misses of several
  // indexes overlap instead of following one another.
  void prefetch(std::string_view host, std::span<const IpAddress> addresses) const;

 private:
  static constexpr std::uint32_t kNone = UINT32_MAX;

  // Open addressing over one flat slot array: a lookup that misses usually reads one cache line,
  // a hit one more for the key's characters.
  class StringTable {
   public:
    // Of equal keys the first one given is kept.
    void build(std::span<const std::pair<std::string_view, std::uint32_t>> keys);
    std::uint32_t find(std::string_view key) const;  // kNone when absent
    void prefetch(std::string_view key) const;
    bool empty() const { return slots_.empty(); }

   private:
    struct Slot {
      std::uint32_t tag;
      std::uint32_t position;  // kNone marks a free slot
      std::uint32_t offset;    // of the key in chars_
      std::uint32_t length;
    };
    std::vector<Slot> slots_;
    std::string chars_;
  };

  __extension__ typedef unsigned __int128 Bits128;

  // The address space cut into segments, each labelled with the earliest network covering it.
  // CIDR blocks are nested or disjoint, which makes one sweep over the sorted blocks enough.
  // Large tables add buckets: the next bits after the prefix that all blocks share pick a short
  // run of segments, so a lookup reads two cache lines instead of a binary search's many.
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
    void prefetch(Key address) const;

   private:
    struct Segment {
      Key start;  // runs up to the next segment's start
      std::uint32_t position;
    };
    void mark(Key start, std::uint32_t position);
    void add_buckets(std::span<const Block> blocks);
    std::size_t bucket_of(Key address) const;

    std::vector<Segment> segments_;
    std::vector<std::uint32_t> buckets_;  // first segment of each bucket; empty: no buckets
    Key shared_{};                        // the bits all blocks share, the rest zero
    unsigned shared_bits_ = 0;
    unsigned bucket_bits_ = 0;
  };

  static Bits128 to_bits(const boost::asio::ip::address_v6& address);
  template <typename Key>
  static typename NetworkTable<Key>::Block block_of(Key address, unsigned prefix_length,
                                                    std::uint32_t position);
  std::uint32_t find_network(const IpAddress& address) const;
  void prefetch_network(const IpAddress& address) const;
  // Calls `visit` with the host and each part of it that follows a ".", as far as a wildcard
  // suffix of that length exists.
  template <typename Visit>
  void for_each_suffix(std::string_view host, Visit visit) const;

  StringTable exact_;
  StringTable wildcard_;
  // Lengths of the wildcard suffixes present: only host suffixes of these lengths are looked up.
  std::vector<bool> suffix_lengths_;
  NetworkTable<std::uint32_t> v4_;
  NetworkTable<Bits128> v6_;
};

}  // namespace tarnel
