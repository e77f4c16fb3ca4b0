#pragma once
// Lookup structures that answer a PatternSet query without walking its lists, yet pick exactly the
// entry the ordered walk would: the first exact entry, then the earliest matching wildcard, then
// for the earliest address that any network contains, the earliest such network.
//
// Large lists live mostly outside the cache, so the layout counts dependent cache misses. One
// index serves a policy's deny and allow lists together, so that one lookup answers for both; a
// name lookup of a large table first asks a filter that stays in the cache, and a hit reads one
// slot that holds a short text itself; a network lookup reads a bucket, a segment and the text.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/large_page_allocator.hpp"
#include "policy/matcher.hpp"

namespace tarnel {

class PatternIndex {
 public:
  static constexpr std::size_t kMaxLists = 2;
  static constexpr std::uint32_t kNone = UINT32_MAX;

  // The deciding entry of one list: its position there and its text (owned by the index).
  struct Match {
    std::uint32_t position = kNone;
    std::string_view text;
    explicit operator bool() const { return position != kNone; }
  };
  using Matches = std::array<Match, kMaxLists>;  // by list, in the order the lists were given

  // One or two lists of parsed entries.
  explicit PatternIndex(std::span<const std::span<const DestinationPattern>> lists);

  // For each list, its deciding entry for `host` (already normalized) and `addresses`. Every
  // lookup starts loading its first lines before any is read, then every second line (texts,
  // segments) before any is compared, so that a decision waits for about two cache misses
  // whatever the number of lookups.
  Matches find(std::string_view host, std::span<const IpAddress> addresses) const;

 private:
  // Open addressing over one flat slot array, at most half full. The entries are rule texts;
  // the key of a text is the text itself or, in a wildcard table, the text without its leading
  // "*." labels. Equal keys of different lists sit in the same probe run.
  class StringTable {
   public:
    struct Entry {
      std::string_view text;
      std::uint32_t list;
      std::uint32_t position;
    };
    // Of entries with equal keys in one list the first one given is kept.
    void build(std::span<const Entry> entries, bool wildcard);
    // `hash` is hash(key).
    static std::uint64_t hash(std::string_view key);
    Matches find(std::string_view key, std::uint64_t hash) const;
    // The slots of the key's probe run; once they are in, the texts their tags point to.
    // Prefetches touch no memory the compiler knows of, so a call that is not inlined may be
    // dropped as having no effect.
    [[gnu::always_inline]] inline void prefetch_slots(std::uint64_t hash) const;
    [[gnu::always_inline]] inline void prefetch_texts(std::uint64_t hash) const;
    // The filter word that tells whether a key may be present; lookups read it first.
    [[gnu::always_inline]] inline void prefetch_filter(std::uint64_t hash) const;
    bool empty() const { return slots_.empty(); }

   private:
    // Two slots a cache line. A text that fits sits in its slot, so that a hit reads one line.
    static constexpr std::size_t kInlineText = 20;
    struct alignas(32) Slot {
      std::uint32_t tag;       // high bits of the key's hash
      std::uint32_t position;  // kNone marks a free slot
      std::uint32_t length : 31;
      std::uint32_t list : 1;
      char text[kInlineText];  // the text, or when longer its offset in chars_
    };
    std::string_view key_of(std::string_view text) const;
    std::string_view text_of(const Slot& slot) const;
    static std::uint32_t offset_of(const Slot& slot);
    // False when no key with this hash is present. Most lookups of a decision miss most tables;
    // the filter stays in the cache where the slots cannot, so a miss costs no memory access.
    bool may_hold(std::uint64_t hash) const;
    static std::uint64_t filter_bits(std::uint64_t hash);

    LargePageVector<Slot> slots_;
    LargePageVector<char> chars_;
    // A Bloom filter, four bits of one word per key and a word per eight keys; empty: none.
    std::vector<std::uint64_t> filter_;
    bool wildcard_ = false;
  };

  __extension__ typedef unsigned __int128 Bits128;

  // The address space cut into segments, each labelled, for every list, with the earliest of its
  // networks covering the segment. CIDR blocks are nested or disjoint, so one sweep over a list's
  // sorted blocks cuts it; the lists' cuts are then merged. Large tables add buckets: the bits
  // after the prefix all blocks share pick a short run of segments, so a lookup reads two cache
  // lines instead of a binary search's many.
  template <typename Key>
  class NetworkTable {
   public:
    struct Block {
      Key first;
      Key last;
      std::uint32_t list;
      Match entry;
    };
    void build(std::vector<Block> blocks, std::size_t lists);
    Matches find(Key address) const;
    // The address's bucket; once it is in, the segments it points to.
    [[gnu::always_inline]] inline void prefetch_bucket(Key address) const;
    [[gnu::always_inline]] inline void prefetch_segments(Key address) const;

   private:
    struct Label {
      std::uint32_t position;
      std::uint32_t offset;  // of the text in texts_
      std::uint32_t length;
    };
    struct Segment {
      Key start;  // runs up to the next segment's start
      std::array<Label, kMaxLists> labels;
    };
    void add_buckets(std::span<const Block> blocks);
    // The segments that can hold the address: [first, last], or none when the address lies
    // outside every block.
    bool bounds(Key address, std::size_t& first, std::size_t& last) const;

    LargePageVector<Segment> segments_;
    LargePageVector<char> texts_;
    LargePageVector<std::uint32_t> buckets_;  // first segment of each bucket; empty: no buckets
    Key shared_{};                            // the bits all blocks share, the rest zero
    unsigned shared_bits_ = 0;
    unsigned bucket_bits_ = 0;
  };

  static Bits128 to_bits(const boost::asio::ip::address_v6& address);
  Matches find_network(const IpAddress& address) const;
  // Calls `visit` with the tables that hold networks containing the address and its key in each.
  template <typename Visit>
  void for_each_network_key(const IpAddress& address, Visit visit) const;
  // Calls `visit` with the host and each part of it that follows a ".", as far as a wildcard
  // suffix of that length exists.
  template <typename Visit>
  void for_each_suffix(std::string_view host, Visit visit) const;

  std::size_t lists_ = 0;
  StringTable exact_;
  StringTable wildcard_;
  // Lengths of the wildcard suffixes present: only host suffixes of these lengths are looked up.
  std::vector<bool> suffix_lengths_;
  NetworkTable<std::uint32_t> v4_;
  NetworkTable<Bits128> v6_;
};

}  // namespace tarnel
