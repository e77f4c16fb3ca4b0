/*
 * Builds lookup tables from a list of destination patterns and finds the pattern that decides a
 * host and its addresses. Exact hosts win first, then wildcards, then CIDR networks; within a
 * kind, the pattern earliest in the list wins. The constructor splits patterns into two
 * open-addressing string tables and a set of wildcard key lengths. It also builds two network
 * tables, one for IPv4 and one for IPv6. A network table turns nested or disjoint blocks into
 * sorted segments of address space, each labelled with the earliest covering pattern, with
 * optional buckets over large tables. prefetch touches the memory that find will read.
 */
#include "network/pattern_index.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <unordered_map>
#include <utility>

namespace tarnel {
namespace {

// 32 for IPv4 keys, 128 for Bits128.
template <typename Key>
constexpr unsigned kKeyBits = sizeof(Key) * 8;

// Wide keys are counted in two 64-bit halves. Key 1 gives 64 + 63 = 127.
template <typename Key>
unsigned leading_zeros(Key key) {
  if constexpr (sizeof(Key) <= 8) {
    return static_cast<unsigned>(std::countl_zero(key));
  } else {
    const auto high = static_cast<std::uint64_t>(key >> 64);
    if (high != 0) return static_cast<unsigned>(std::countl_zero(high));
    return 64 + static_cast<unsigned>(std::countl_zero(static_cast<std::uint64_t>(key)));
  }
}

// The top `count` bits of `key` kept, the others cleared.
template <typename Key>
Key top_bits(Key key, unsigned count) {
  // Shifting by the full key width is undefined, so 0 is handled apart. For example,
  // top_bits(0xC0A80101, 16) is 0xC0A80000.
  if (count == 0) return 0;
  return key & static_cast<Key>(~Key{} << (kKeyBits<Key> - count));
}

// `count` (1 to 31) bits of `key` starting `from` bits below the top, as a number.
template <typename Key>
std::size_t bits_at(Key key, unsigned from, unsigned count) {
  // The cast back to Key drops the bits shifted past the top before the right shift. Key
  // 0xC0A80101 with from 8 and count 8 gives 0xA8.
  return static_cast<std::size_t>(static_cast<Key>(key << from) >> (kKeyBits<Key> - count));
}

// Spreads bits both ways, since slot indexes take the low bits of the hash and tags the high 32.
std::uint64_t mix(std::uint64_t h) {
  h ^= h >> 31;
  h *= 0x94D049BB133111EBull;
  h ^= h >> 29;
  return h;
}

// Eight bytes at a time; keys come from the policy and queries can only probe.
std::uint64_t hash_text(std::string_view text) {
  // The tail of fewer than 8 bytes is copied into a zeroed word. Seeding with the length keeps
  // "ab" and "ab\0" apart.
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ text.size();
  std::size_t at = 0;
  for (; at + 8 <= text.size(); at += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + at, 8);
    h = mix((h ^ word) * 0xBF58476D1CE4E5B9ull);
  }
  std::uint64_t rest = 0;
  if (at < text.size()) std::memcpy(&rest, text.data() + at, text.size() - at);
  return mix((h ^ rest) * 0xBF58476D1CE4E5B9ull);
}

// The tag comes from bits the slot index does not use. A probe can reject most wrong slots without
// reading chars_.
std::uint32_t tag_of(std::uint64_t hash) {
  return static_cast<std::uint32_t>(hash >> 32);
}

// The earlier of two matches; kNoMatch has the largest position.
template <typename Match>
const Match& earlier(const Match& a, const Match& b) {
  // On equal positions `a` is returned.
  return b.position < a.position ? b : a;
}

// The network of `prefix_length` bits around `address`, as its first and last address.
template <typename Key>
std::pair<Key, Key> block_bounds(Key address, unsigned prefix_length) {
  const Key first = top_bits(address, prefix_length);
  return {first, static_cast<Key>(first | ~top_bits(static_cast<Key>(~Key{}), prefix_length))};
}

}  // namespace

// In the wildcard table every leading "*." is stripped, so "*.example.com" is stored and compared
// as "example.com". The exact table compares text unchanged.
std::string_view PatternIndex::StringTable::key_of(std::string_view text) const {
  if (wildcard_) {
    while (text.starts_with("*.")) text.remove_prefix(2);
  }
  return text;
}

std::string_view PatternIndex::StringTable::text_of(const Slot& slot) const {
  return std::string_view(chars_.data() + slot.offset, slot.length);
}

// Slots number twice the entries, rounded up to a power of two, so the table is at most half full
// and the mask replaces a modulo. For example, 5 entries give 16 slots and mask 15. Probing is
// linear from hash & mask, and every slot starts free with position kNone.
void PatternIndex::StringTable::build(std::span<const Entry> entries, bool wildcard) {
  wildcard_ = wildcard;
  slots_.clear();
  chars_.clear();
  if (entries.empty()) return;
  slots_.assign(std::bit_ceil(entries.size() * 2), Slot{0, kNone, 0, 0});
  std::size_t total = 0;
  for (const Entry& entry : entries) total += entry.text.size();
  // Duplicates are not appended, so the total is an upper bound.
  chars_.reserve(total);
  const std::size_t mask = slots_.size() - 1;
  for (const Entry& entry : entries) {
    const std::string_view key = key_of(entry.text);
    const std::uint64_t hash = hash_text(key);
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
      Slot& slot = slots_[at];
      if (slot.position == kNone) {
        slot = {tag_of(hash), entry.position, static_cast<std::uint32_t>(chars_.size()),
                static_cast<std::uint32_t>(entry.text.size())};
        chars_.append(entry.text);
        break;
      }
      // An equal key is already stored, so the later entry is dropped. With entries given in list
      // order, the earliest position wins.
      if (slot.tag == tag_of(hash) && key_of(text_of(slot)) == key) break;
    }
  }
}

// Probes exactly as build did and stops at the first free slot, which exists because the table is
// never full. A hit returns the stored original text, such as "*.example.com" for key
// "example.com".
PatternIndex::Match PatternIndex::StringTable::find(std::string_view key) const {
  if (slots_.empty()) return kNoMatch;
  const std::uint64_t hash = hash_text(key);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    const Slot& slot = slots_[at];
    if (slot.position == kNone) return kNoMatch;
    if (slot.tag == tag_of(hash)) {
      const std::string_view text = text_of(slot);
      if (key_of(text) == key) return {slot.position, text};
    }
  }
}

void PatternIndex::StringTable::prefetch(std::string_view key) const {
  // Loads only the key's home slot, not any probe chain.
  if (!slots_.empty()) __builtin_prefetch(&slots_[hash_text(key) & (slots_.size() - 1)]);
}

template <typename Key>
void PatternIndex::NetworkTable<Key>::build(std::vector<Block> blocks) {
  segments_.assign(1, Segment{Key{}, kNone, 0, 0});
  texts_.clear();
  buckets_.clear();
  std::sort(blocks.begin(), blocks.end(), [](const Block& a, const Block& b) {
    if (a.first != b.first) return a.first < b.first;
    if (a.last != b.last) return b.last < a.last;
    return a.entry.position < b.entry.position;
  });
  // Blocks still open, outermost first, each with the earliest entry covering it.
  struct Open {
    Key last;
    Match entry;
  };
  std::vector<Open> open;
  // Each entry's text goes into texts_ once, when a segment first names it.
  std::unordered_map<std::uint32_t, std::uint32_t> text_offsets;
  // An entry's text goes into texts_ only once, and every segment of that entry points at the same
  // offset.
  const auto label = [&](Key start, const Match& entry) {
    if (entry.position == kNone) return Segment{start, kNone, 0, 0};
    const auto [at, added] = text_offsets.try_emplace(entry.position, texts_.size());
    if (added) texts_.append(entry.text);
    return Segment{start, entry.position, at->second,
                   static_cast<std::uint32_t>(entry.text.size())};
  };
  // A block ending at the top address adds no following segment, since last + 1 would wrap to 0.
  const auto close_innermost = [&] {
    const Open closed = open.back();
    open.pop_back();
    if (closed.last != static_cast<Key>(~Key{})) {
      mark(label(closed.last + 1, open.empty() ? kNoMatch : open.back().entry));
    }
  };
  for (const Block& block : blocks) {
    while (!open.empty() && open.back().last < block.first) close_innermost();
    // An address inside nested blocks is decided by whichever pattern comes first in the list.
    const Match entry = open.empty() ? block.entry : earlier(block.entry, open.back().entry);
    mark(label(block.first, entry));
    open.push_back({block.last, entry});
  }
  while (!open.empty()) close_innermost();
  add_buckets(blocks);
}

// Keeps segments sorted, with no two neighbours sharing a label. A segment at the same start
// replaces the last one, and it merges with the one before if their labels then agree. A segment
// carrying the last segment's label adds nothing.
template <typename Key>
void PatternIndex::NetworkTable<Key>::mark(const Segment& segment) {
  if (segments_.back().start == segment.start) {
    segments_.back() = segment;
    if (segments_.size() > 1 && segments_[segments_.size() - 2].position == segment.position) {
      segments_.pop_back();
    }
    return;
  }
  if (segments_.back().position != segment.position) segments_.push_back(segment);
}

template <typename Key>
void PatternIndex::NetworkTable<Key>::add_buckets(std::span<const Block> blocks) {
  // A binary search over a few cache lines is as fast as any bucket.
  constexpr std::size_t kMinimumSegments = 64;
  // Below 64 segments, find binary-searches all of them.
  if (segments_.size() < kMinimumSegments) return;
  // Leaves shared_bits_ as the prefix length common to every block's first and last address,
  // measured against blocks[0].first. The blocks are non-empty here because there are at least 64
  // segments.
  shared_bits_ = kKeyBits<Key>;
  for (const Block& block : blocks) {
    shared_bits_ = std::min({shared_bits_, leading_zeros<Key>(block.first ^ blocks[0].first),
                             leading_zeros<Key>(block.last ^ blocks[0].first)});
  }
  shared_ = top_bits(blocks[0].first, shared_bits_);
  // About four segments a bucket, for 4 bytes of bucket per segment.
  bucket_bits_ = std::min({static_cast<unsigned>(std::bit_width(segments_.size() / 4)), 24u,
                           kKeyBits<Key> - shared_bits_});
  // Zero only when the shared prefix is the whole key, which leaves no bits to bucket on.
  if (bucket_bits_ == 0) return;
  const std::size_t count = std::size_t{1} << bucket_bits_;
  const unsigned shift = kKeyBits<Key> - shared_bits_ - bucket_bits_;
  buckets_.resize(count + 1);
  std::size_t segment = 0;
  // Each bucket stores the last segment that starts at or before the bucket's first address, which
  // is the one covering it. segment only moves forward, so one pass over the buckets suffices.
  for (std::size_t b = 0; b < count; ++b) {
    const Key bucket_start = shared_ | static_cast<Key>(static_cast<Key>(b) << shift);
    while (segment + 1 < segments_.size() && segments_[segment + 1].start <= bucket_start) {
      ++segment;
    }
    buckets_[b] = static_cast<std::uint32_t>(segment);
  }
  // The extra entry bounds the search of the last bucket at the final segment.
  buckets_[count] = static_cast<std::uint32_t>(segments_.size() - 1);
}

template <typename Key>
PatternIndex::Match PatternIndex::NetworkTable<Key>::find(Key address) const {
  if (segments_.empty()) return kNoMatch;
  std::size_t first = 0;
  std::size_t last = segments_.size() - 1;
  if (!buckets_.empty()) {
    // Every block lies inside the shared prefix.
    if (top_bits(address, shared_bits_) != shared_) return kNoMatch;
    const std::size_t bucket = bits_at(address, shared_bits_, bucket_bits_);
    first = buckets_[bucket];
    last = buckets_[bucket + 1];
  }
  // The last segment in [first, last] that starts at or before the address; `first` does.
  const auto after =
      std::upper_bound(segments_.begin() + static_cast<std::ptrdiff_t>(first) + 1,
                       segments_.begin() + static_cast<std::ptrdiff_t>(last) + 1, address,
                       [](Key a, const Segment& segment) { return a < segment.start; });
  const Segment& segment = *std::prev(after);
  // Gaps between networks carry kNone, and so does the space around the networks.
  if (segment.position == kNone) return kNoMatch;
  return {segment.position, std::string_view(texts_.data() + segment.offset, segment.length)};
}

template <typename Key>
void PatternIndex::NetworkTable<Key>::prefetch(Key address) const {
  // Loads only the bucket entry; without buckets nothing is fetched.
  if (!buckets_.empty() && top_bits(address, shared_bits_) == shared_) {
    __builtin_prefetch(&buckets_[bits_at(address, shared_bits_, bucket_bits_)]);
  }
}

// A pattern's position is its index in `patterns`, so "earlier" means earlier in the list.
// suffix_lengths_ works as a bit set of wildcard host lengths: a host of 11 characters sets index
// 11.
PatternIndex::PatternIndex(std::span<const DestinationPattern> patterns) {
  std::vector<StringTable::Entry> exact_entries;
  std::vector<StringTable::Entry> wildcard_entries;
  std::vector<NetworkTable<std::uint32_t>::Block> v4_blocks;
  std::vector<NetworkTable<Bits128>::Block> v6_blocks;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    const DestinationPattern& pattern = patterns[i];
    const Match entry{static_cast<std::uint32_t>(i), pattern.text};
    switch (pattern.kind) {
      case PatternKind::Exact:
        exact_entries.push_back({pattern.text, entry.position});
        break;
      case PatternKind::Wildcard:
        wildcard_entries.push_back({pattern.text, entry.position});
        if (suffix_lengths_.size() <= pattern.host.size()) {
          suffix_lengths_.resize(pattern.host.size() + 1);
        }
        suffix_lengths_[pattern.host.size()] = true;
        break;
      case PatternKind::Cidr: {
        const IpNetwork& network = pattern.network;
        if (network.address.is_v4()) {
          const auto [first, last] =
              block_bounds(network.address.to_v4().to_uint(), network.prefix_length);
          v4_blocks.push_back({first, last, entry});
        } else {
          const auto [first, last] =
              block_bounds(to_bits(network.address.to_v6()), network.prefix_length);
          v6_blocks.push_back({first, last, entry});
        }
        break;
      }
    }
  }
  exact_.build(exact_entries, false);
  wildcard_.build(wildcard_entries, true);
  v4_.build(std::move(v4_blocks));
  v6_.build(std::move(v6_blocks));
}

// Big-endian, so numeric order is address order, and an IPv4-mapped address keeps its IPv4 value
// in the low 32 bits.
PatternIndex::Bits128 PatternIndex::to_bits(const boost::asio::ip::address_v6& address) {
  Bits128 bits = 0;
  for (const unsigned char byte : address.to_bytes()) bits = bits << 8 | byte;
  return bits;
}

PatternIndex::Match PatternIndex::find_network(const IpAddress& address) const {
  if (address.is_v4()) return v4_.find(address.to_v4().to_uint());
  const auto v6 = address.to_v6();
  const Bits128 key = to_bits(v6);
  const Match match = v6_.find(key);
  // An IPv4-mapped address reaches the IPv4 host, so IPv4 networks see it as that host.
  if (v6.is_v4_mapped()) return earlier(match, v4_.find(static_cast<std::uint32_t>(key)));
  return match;
}

void PatternIndex::prefetch_network(const IpAddress& address) const {
  if (address.is_v4()) return v4_.prefetch(address.to_v4().to_uint());
  const Bits128 key = to_bits(address.to_v6());
  v6_.prefetch(key);
  if (address.to_v6().is_v4_mapped()) v4_.prefetch(static_cast<std::uint32_t>(key));
}

// Host "a.b.example.com" is tried whole, then as "b.example.com", "example.com" and "com". A
// suffix is looked up only when some wildcard has its length.
template <typename Visit>
void PatternIndex::for_each_suffix(std::string_view host, Visit visit) const {
  if (wildcard_.empty()) return;
  const auto consider = [&](std::string_view candidate) {
    if (candidate.size() < suffix_lengths_.size() && suffix_lengths_[candidate.size()]) {
      visit(candidate);
    }
  };
  consider(host);
  for (std::size_t dot = host.find('.'); dot != std::string_view::npos;
       dot = host.find('.', dot + 1)) {
    consider(host.substr(dot + 1));
  }
}

void PatternIndex::prefetch(std::string_view host, std::span<const IpAddress> addresses) const {
  for (const IpAddress& address : addresses) prefetch_network(address);
  exact_.prefetch(host);
  for_each_suffix(host, [&](std::string_view suffix) { wildcard_.prefetch(suffix); });
}

std::optional<PatternIndex::Match> PatternIndex::find(std::string_view host,
                                                      std::span<const IpAddress> addresses) const {
  // Any exact match wins, whatever the wildcard and network positions.
  if (const Match match = exact_.find(host); match.position != kNone) return match;
  // A wildcard matches the host itself or any part of it that follows a ".".
  Match best = kNoMatch;
  // Every suffix is checked, since a shorter suffix may belong to a wildcard that comes earlier in
  // the list.
  for_each_suffix(host,
                  [&](std::string_view suffix) { best = earlier(best, wildcard_.find(suffix)); });
  if (best.position != kNone) return best;
  // The first address in the given order that matches any network decides, even when a later
  // address matches an earlier network.
  for (const IpAddress& address : addresses) {
    if (const Match match = find_network(address); match.position != kNone) return match;
  }
  return std::nullopt;
}

}  // namespace tarnel
