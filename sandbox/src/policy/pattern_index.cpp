/*
 * Builds and queries an index that finds, for each of up to two rule lists, the entry that decides
 * a destination given as a host name and its addresses. The constructor sorts every pattern into
 * one of four tables. Exact names and wildcard suffixes go to open-addressed StringTables. IPv4
 * and IPv6 networks go to NetworkTables, which cut the address space into labelled segments. find
 * hashes the host and each candidate suffix once, issues prefetches for every table in two waves,
 * then asks the exact, wildcard and network tables in that order, keeping per list the first
 * answer found. Each returned Match holds a position in its list and a view of text copied into
 * the index's own storage.
 */
#include "policy/pattern_index.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include <boost/container/small_vector.hpp>

namespace tarnel {
namespace {

// Width of the key in bits: 32 for IPv4 keys, 128 for Bits128.
template <typename Key>
constexpr unsigned kKeyBits = sizeof(Key) * 8;

template <typename Key>
unsigned leading_zeros(Key key) {
  // std::countl_zero takes only standard unsigned types, so a 128-bit key is split: the high
  // half's count if it has a set bit, else 64 plus the low half's count, giving 128 for a zero
  // key.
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
  // Shifting by the full key width is undefined, so zero bits is answered here.
  if (count == 0) return 0;
  // For a 32-bit key 0xC0A80101 and count 8, the mask is 0xFF000000 and the result 0xC0000000.
  return key & static_cast<Key>(~Key{} << (kKeyBits<Key> - count));
}

// `count` (1 to 31) bits of `key` starting `from` bits below the top, as a number.
template <typename Key>
std::size_t bits_at(Key key, unsigned from, unsigned count) {
  // The left shift drops the `from` bits above, the right shift keeps `count` bits; 0xC0A80101
  // with from 8 and count 8 gives 0xA8. from + count must not exceed the key width.
  return static_cast<std::size_t>(static_cast<Key>(key << from) >> (kKeyBits<Key> - count));
}

// Folding high bits down before and after the multiply makes the low bits, which pick slots and
// filter words, depend on the high bits too.
std::uint64_t mix(std::uint64_t h) {
  h ^= h >> 31;
  h *= 0x94D049BB133111EBull;
  h ^= h >> 29;
  return h;
}

// Eight bytes at a time; keys come from the policy and queries can only probe.
std::uint64_t hash_text(std::string_view text) {
  // Seeding with the length keeps apart texts that differ only by trailing zero bytes, since the
  // tail below is zero-padded.
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ text.size();
  std::size_t at = 0;
  for (; at + 8 <= text.size(); at += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + at, 8);
    h = mix((h ^ word) * 0xBF58476D1CE4E5B9ull);
  }
  std::uint64_t rest = 0;
  // The last 1 to 7 bytes go into a zeroed word; an empty text, or one whose length is a multiple
  // of 8, mixes in a zero word.
  if (at < text.size()) std::memcpy(&rest, text.data() + at, text.size() - at);
  return mix((h ^ rest) * 0xBF58476D1CE4E5B9ull);
}

// Slot index and filter use the low hash bits, the tag the high 32, so a tag compare rejects most
// other keys of a probe run without reading their text.
std::uint32_t tag_of(std::uint64_t hash) {
  return static_cast<std::uint32_t>(hash >> 32);
}

// The earlier of two matches of one list; no match counts as the latest.
const PatternIndex::Match& earlier(const PatternIndex::Match& a, const PatternIndex::Match& b) {
  // Ties keep `a`. A missing match has position kNone, so any real match is earlier than none, and
  // two misses give a miss.
  return b.position < a.position ? b : a;
}

// The network of `prefix_length` bits around `address`, as its first and last address.
template <typename Key>
std::pair<Key, Key> block_bounds(Key address, unsigned prefix_length) {
  const Key first = top_bits(address, prefix_length);
  return {first, static_cast<Key>(first | ~top_bits(static_cast<Key>(~Key{}), prefix_length))};
}

// A point where one list's deciding entry changes: from `start` up to the next cut, `entry`
// decides, an empty entry meaning none.
template <typename Key>
struct Cut {
  Key start;
  PatternIndex::Match entry;
};

// One list's blocks as segments of the address space, each with the earliest block covering it;
// the first segment starts at zero.
template <typename Key, typename Block>
std::vector<Cut<Key>> cut_address_space(std::vector<const Block*> blocks) {
  // Outer blocks come before the blocks they contain: ascending start, and at equal start the
  // longer first. Equal blocks are ordered by position, so the earliest is opened first.
  std::sort(blocks.begin(), blocks.end(), [](const Block* a, const Block* b) {
    if (a->first != b->first) return a->first < b->first;
    if (a->last != b->last) return b->last < a->last;
    return a->entry.position < b->entry.position;
  });
  // Each block starts a segment and may start one after its end.
  std::vector<Cut<Key>> cuts;
  cuts.reserve(2 * blocks.size() + 1);
  // Every list's cuts begin with this zero cut, which build reads as cuts[list][0] and which lets
  // find's search always land on a segment.
  cuts.push_back({Key{}, {}});
  // A cut at the same start is overwritten rather than duplicated, and dropped when that makes it
  // equal to the cut before. A new cut is added only when the entry changes, so neighbouring cuts
  // always differ. Entries are compared by position, which is unique within one list.
  const auto mark = [&](Key start, const PatternIndex::Match& entry) {
    if (cuts.back().start == start) {
      cuts.back().entry = entry;
      if (cuts.size() > 1 && cuts[cuts.size() - 2].entry.position == entry.position) {
        cuts.pop_back();
      }
    } else if (cuts.back().entry.position != entry.position) {
      cuts.push_back({start, entry});
    }
  };
  // Blocks still open, outermost first, each with the earliest entry covering it.
  struct Open {
    Key last;
    PatternIndex::Match entry;
  };
  std::vector<Open> open;
  open.reserve(blocks.size());
  // Closing the innermost block hands the address after its end back to the enclosing block's
  // entry, or to none at the outermost level.
  const auto close_innermost = [&] {
    const Open closed = open.back();
    open.pop_back();
    // A block ending at the last address has nothing after it, and last + 1 would wrap to zero.
    if (closed.last != static_cast<Key>(~Key{})) {
      mark(closed.last + 1, open.empty() ? PatternIndex::Match{} : open.back().entry);
    }
  };
  for (const Block* block : blocks) {
    while (!open.empty() && open.back().last < block->first) close_innermost();
    // The enclosing entry is already the earliest among all blocks around this one, so one
    // comparison gives the earliest covering block.
    const PatternIndex::Match entry =
        open.empty() ? block->entry : earlier(block->entry, open.back().entry);
    mark(block->first, entry);
    open.push_back({block->last, entry});
  }
  while (!open.empty()) close_innermost();
  return cuts;
}

}  // namespace

std::string_view PatternIndex::StringTable::key_of(std::string_view text) const {
  // Every leading "*." label is stripped, so "*.*.example.com" has key "example.com".
  if (wildcard_) {
    while (text.starts_with("*.")) text.remove_prefix(2);
  }
  return text;
}

std::uint32_t PatternIndex::StringTable::offset_of(const Slot& slot) {
  std::uint32_t offset;
  // A long text's slot holds its 4-byte offset in chars_; memcpy reads it because the char array
  // has no alignment for a uint32.
  std::memcpy(&offset, slot.text, sizeof offset);
  return offset;
}

std::string_view PatternIndex::StringTable::text_of(const Slot& slot) const {
  // Up to 20 bytes sit in the slot; longer texts sit in chars_.
  if (slot.length <= kInlineText) return std::string_view(slot.text, slot.length);
  return std::string_view(chars_.data() + offset_of(slot), slot.length);
}

std::uint64_t PatternIndex::StringTable::filter_bits(std::uint64_t hash) {
  // Four bits of the word, from the low 24 hash bits; the word index comes from the bits above.
  return std::uint64_t{1} << (hash & 63) | std::uint64_t{1} << (hash >> 6 & 63) |
         std::uint64_t{1} << (hash >> 12 & 63) | std::uint64_t{1} << (hash >> 18 & 63);
}

bool PatternIndex::StringTable::may_hold(std::uint64_t hash) const {
  // A table under 1024 entries has no filter, so every hash may be present.
  if (filter_.empty()) return true;
  const std::uint64_t bits = filter_bits(hash);
  // All four bits must be set. One clear bit proves the key absent; a full set may still be a
  // false hit.
  return (filter_[(hash >> 24) & (filter_.size() - 1)] & bits) == bits;
}

inline void PatternIndex::StringTable::prefetch_filter(std::uint64_t hash) const {
  if (!filter_.empty()) __builtin_prefetch(&filter_[(hash >> 24) & (filter_.size() - 1)]);
}

void PatternIndex::StringTable::build(std::span<const Entry> entries, bool wildcard) {
  wildcard_ = wildcard;
  slots_.clear();
  chars_.clear();
  if (entries.empty()) return;
  // A table this small stays in the cache, and so does a miss.
  constexpr std::size_t kFilterMinimum = 1024;
  filter_.clear();
  // Example: 4096 entries get bit_ceil(512) = 512 words, one per eight keys; the power-of-two size
  // allows masking.
  if (entries.size() >= kFilterMinimum) filter_.assign(std::bit_ceil(entries.size() / 8), 0);
  // Twice the entries, rounded up to a power of two, keeps the table at most half full and lets `&
  // mask` replace a modulo; 3 entries get 8 slots.
  slots_.assign(std::bit_ceil(entries.size() * 2), Slot{0, kNone, 0, 0, {}});
  std::size_t total = 0;
  for (const Entry& entry : entries) {
    // Only texts longer than the inline size go to chars_; reserving their total avoids
    // reallocation.
    if (entry.text.size() > kInlineText) total += entry.text.size();
  }
  chars_.reserve(total);
  const std::size_t mask = slots_.size() - 1;
  for (const Entry& entry : entries) {
    const std::string_view key = key_of(entry.text);
    const std::uint64_t hash = hash_text(key);
    if (!filter_.empty()) filter_[(hash >> 24) & (filter_.size() - 1)] |= filter_bits(hash);
    // Linear probing from the hash's low bits; the half-full bound guarantees a free slot.
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
      Slot& slot = slots_[at];
      if (slot.position == kNone) {
        slot = {tag_of(hash),
                entry.position,
                static_cast<std::uint32_t>(entry.text.size()),
                entry.list,
                {}};
        if (entry.text.size() <= kInlineText) {
          std::memcpy(slot.text, entry.text.data(), entry.text.size());
        } else {
          const auto offset = static_cast<std::uint32_t>(chars_.size());
          std::memcpy(slot.text, &offset, sizeof offset);
          chars_.insert(chars_.end(), entry.text.begin(), entry.text.end());
        }
        break;
      }
      // A key already present in this list keeps its first entry. The same key from the other list
      // goes further along the same run.
      if (slot.list == entry.list && slot.tag == tag_of(hash) && key_of(text_of(slot)) == key) {
        break;
      }
    }
  }
}

std::uint64_t PatternIndex::StringTable::hash(std::string_view key) {
  return hash_text(key);
}

PatternIndex::Matches PatternIndex::StringTable::find(std::string_view key,
                                                      std::uint64_t hash) const {
  Matches matches;
  if (slots_.empty() || !may_hold(hash)) return matches;
  const std::size_t mask = slots_.size() - 1;
  // The whole run is scanned to its free slot, since one key may sit there once per list; each
  // matching slot fills its own list.
  for (std::size_t at = hash & mask; slots_[at].position != kNone; at = (at + 1) & mask) {
    const Slot& slot = slots_[at];
    if (slot.tag == tag_of(hash)) {
      const std::string_view text = text_of(slot);
      if (key_of(text) == key) matches[slot.list] = {slot.position, text};
    }
  }
  return matches;
}

inline void PatternIndex::StringTable::prefetch_slots(std::uint64_t hash) const {
  if (slots_.empty() || !may_hold(hash)) return;
  // Most probe runs end within two slots of their start, which may lie on the next line.
  const std::size_t mask = slots_.size() - 1;
  __builtin_prefetch(&slots_[hash & mask]);
  __builtin_prefetch(&slots_[(hash + 2) & mask]);
}

inline void PatternIndex::StringTable::prefetch_texts(std::uint64_t hash) const {
  if (slots_.empty() || !may_hold(hash)) return;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = hash & mask; slots_[at].position != kNone; at = (at + 1) & mask) {
    const Slot& slot = slots_[at];
    // For each tag hit whose text sits in chars_, both ends are fetched, since a long text may
    // cross a line.
    if (slot.tag == tag_of(hash) && slot.length > kInlineText) {
      const char* const text = chars_.data() + offset_of(slot);
      __builtin_prefetch(text);
      __builtin_prefetch(text + slot.length - 1);
    }
  }
}

template <typename Key>
void PatternIndex::NetworkTable<Key>::build(std::vector<Block> blocks, std::size_t lists) {
  segments_.clear();
  texts_.clear();
  buckets_.clear();
  // Without networks no address has a segment, and a policy of names only builds nothing here.
  if (blocks.empty()) return;
  // One pass counts each list's blocks, finds one past its highest position to size the
  // text-offset tables, and sums text sizes so texts never reallocates. Every block.list must be
  // below kMaxLists.
  std::array<std::size_t, kMaxLists> counts{};
  std::array<std::uint32_t, kMaxLists> positions{};  // one past each list's last position
  std::size_t text_size = 0;
  for (const Block& block : blocks) {
    ++counts[block.list];
    positions[block.list] = std::max(positions[block.list], block.entry.position + 1);
    text_size += block.entry.text.size();
  }
  std::array<std::vector<Cut<Key>>, kMaxLists> cuts;
  std::size_t cut_count = 0;
  for (std::size_t list = 0; list < lists; ++list) {
    std::vector<const Block*> of_list;
    of_list.reserve(counts[list]);
    for (const Block& block : blocks) {
      if (block.list == list) of_list.push_back(&block);
    }
    cuts[list] = cut_address_space<Key>(std::move(of_list));
    cut_count += cuts[list].size();
  }

  // Each entry's text goes into texts once, when a segment first names it. Built in ordinary
  // vectors, then copied once to their final size.
  std::string texts;
  texts.reserve(text_size);
  std::vector<Segment> segments;
  segments.reserve(cut_count);
  // By list and position, the offset of the entry's text in texts, or kNone before it is there.
  std::array<std::vector<std::uint32_t>, kMaxLists> text_offsets;
  for (std::size_t list = 0; list < lists; ++list) {
    text_offsets[list].assign(positions[list], kNone);
  }
  // The first segment that names an entry appends its text; later ones reuse the offset, so an
  // entry spanning many segments is stored once. A missing entry gets position kNone.
  const auto label = [&](std::size_t list, const Match& entry) {
    if (!entry) return Label{kNone, 0, 0};
    std::uint32_t& offset = text_offsets[list][entry.position];
    if (offset == kNone) {
      offset = static_cast<std::uint32_t>(texts.size());
      texts.append(entry.text);
    }
    return Label{entry.position, offset, static_cast<std::uint32_t>(entry.text.size())};
  };
  // Merge the lists' cuts: a segment starts wherever one list's label changes.
  std::array<std::size_t, kMaxLists> next{};
  // `segment` is reused through the merge, so a list with no cut at the current start keeps its
  // previous label.
  Segment segment{Key{}, {}};
  // Lists beyond `lists` keep kNone and never match.
  segment.labels.fill(Label{kNone, 0, 0});
  for (std::size_t list = 0; list < lists; ++list) {
    segment.labels[list] = label(list, cuts[list][0].entry);
    next[list] = 1;
  }
  segments.push_back(segment);
  for (;;) {
    bool more = false;
    Key start{};
    for (std::size_t list = 0; list < lists; ++list) {
      if (next[list] < cuts[list].size() && (!more || cuts[list][next[list]].start < start)) {
        start = cuts[list][next[list]].start;
        more = true;
      }
    }
    if (!more) break;
    segment.start = start;
    for (std::size_t list = 0; list < lists; ++list) {
      if (next[list] < cuts[list].size() && cuts[list][next[list]].start == start) {
        segment.labels[list] = label(list, cuts[list][next[list]++].entry);
      }
    }
    segments.push_back(segment);
  }
  segments_.assign(segments.begin(), segments.end());
  texts_.assign(texts.begin(), texts.end());
  add_buckets(blocks);
}

template <typename Key>
void PatternIndex::NetworkTable<Key>::add_buckets(std::span<const Block> blocks) {
  // A binary search over a few cache lines is as fast as any bucket.
  constexpr std::size_t kMinimumSegments = 64;
  if (segments_.size() < kMinimumSegments) return;
  shared_bits_ = kKeyBits<Key>;
  for (const Block& block : blocks) {
    shared_bits_ = std::min({shared_bits_, leading_zeros<Key>(block.first ^ blocks[0].first),
                             leading_zeros<Key>(block.last ^ blocks[0].first)});
  }
  shared_ = top_bits(blocks[0].first, shared_bits_);
  // About four segments a bucket, for 4 bytes of bucket per segment.
  bucket_bits_ = std::min({static_cast<unsigned>(std::bit_width(segments_.size() / 4)), 24u,
                           kKeyBits<Key> - shared_bits_});
  if (bucket_bits_ == 0) return;
  const std::size_t count = std::size_t{1} << bucket_bits_;
  const unsigned shift = kKeyBits<Key> - shared_bits_ - bucket_bits_;
  buckets_.resize(count + 1);
  std::size_t segment = 0;
  // Bucket b covers the addresses whose bits after the shared prefix read b. Its entry is the last
  // segment starting at or before the bucket's first address, found by one forward walk over the
  // sorted segments; segment 0 starts at zero, so one always exists.
  for (std::size_t b = 0; b < count; ++b) {
    const Key bucket_start = shared_ | static_cast<Key>(static_cast<Key>(b) << shift);
    while (segment + 1 < segments_.size() && segments_[segment + 1].start <= bucket_start) {
      ++segment;
    }
    buckets_[b] = static_cast<std::uint32_t>(segment);
  }
  // The extra entry lets bucket b read its range as [buckets_[b], buckets_[b + 1]]. The end is
  // inclusive because the segment holding the next bucket's start may begin inside this bucket.
  buckets_[count] = static_cast<std::uint32_t>(segments_.size() - 1);
}

template <typename Key>
bool PatternIndex::NetworkTable<Key>::bounds(Key address, std::size_t& first,
                                             std::size_t& last) const {
  if (segments_.empty()) return false;
  first = 0;
  // Without buckets the whole segment array is searched.
  last = segments_.size() - 1;
  if (!buckets_.empty()) {
    // Every block lies inside the shared prefix.
    if (top_bits(address, shared_bits_) != shared_) return false;
    // The bucket_bits_ bits right after the shared prefix pick the bucket.
    const std::size_t bucket = bits_at(address, shared_bits_, bucket_bits_);
    first = buckets_[bucket];
    last = buckets_[bucket + 1];
  }
  return true;
}

template <typename Key>
PatternIndex::Matches PatternIndex::NetworkTable<Key>::find(Key address) const {
  Matches matches;
  std::size_t first = 0;
  std::size_t last = 0;
  // An address outside the shared prefix gets no match in any list.
  if (!bounds(address, first, last)) return matches;
  // The last segment in [first, last] that starts at or before the address; `first` does.
  const auto after =
      std::upper_bound(segments_.begin() + static_cast<std::ptrdiff_t>(first) + 1,
                       segments_.begin() + static_cast<std::ptrdiff_t>(last) + 1, address,
                       [](Key a, const Segment& segment) { return a < segment.start; });
  const Segment& segment = *std::prev(after);
  // Lists with no covering network carry kNone labels and stay unmatched; the texts view texts_.
  for (std::size_t list = 0; list < kMaxLists; ++list) {
    const Label& label = segment.labels[list];
    if (label.position != kNone) {
      matches[list] = {label.position,
                       std::string_view(texts_.data() + label.offset, label.length)};
    }
  }
  return matches;
}

template <typename Key>
inline void PatternIndex::NetworkTable<Key>::prefetch_bucket(Key address) const {
  if (!buckets_.empty() && top_bits(address, shared_bits_) == shared_) {
    __builtin_prefetch(&buckets_[bits_at(address, shared_bits_, bucket_bits_)]);
  }
}

template <typename Key>
inline void PatternIndex::NetworkTable<Key>::prefetch_segments(Key address) const {
  // Without buckets the table is small enough to stay in the cache.
  std::size_t first = 0;
  std::size_t last = 0;
  if (buckets_.empty() || !bounds(address, first, last)) return;
  // At most eight lines from the range's start are fetched, plus the line of its last byte.
  constexpr std::size_t kLine = 64;
  constexpr std::size_t kMaxLines = 8;
  const auto* const begin = reinterpret_cast<const char*>(&segments_[first]);
  const auto* const end = reinterpret_cast<const char*>(&segments_[last] + 1);
  for (const char* at = begin; at < end && at < begin + kMaxLines * kLine; at += kLine) {
    __builtin_prefetch(at);
  }
  __builtin_prefetch(end - 1);
}

PatternIndex::PatternIndex(std::span<const std::span<const DestinationPattern>> lists)
    : lists_(std::min(lists.size(), kMaxLists)) {
  std::vector<StringTable::Entry> exact_entries;
  std::vector<StringTable::Entry> wildcard_entries;
  std::vector<NetworkTable<std::uint32_t>::Block> v4_blocks;
  std::vector<NetworkTable<Bits128>::Block> v6_blocks;
  // Sized by a first pass, so that no table's entries are copied while they are gathered.
  std::size_t exact_count = 0;
  std::size_t wildcard_count = 0;
  std::size_t v4_count = 0;
  for (std::uint32_t list = 0; list < lists_; ++list) {
    for (const DestinationPattern& pattern : lists[list]) {
      exact_count += pattern.kind == PatternKind::Exact;
      wildcard_count += pattern.kind == PatternKind::Wildcard;
      v4_count += pattern.kind == PatternKind::Cidr && pattern.network.address.is_v4();
    }
  }
  std::size_t total = 0;
  for (std::uint32_t list = 0; list < lists_; ++list) total += lists[list].size();
  exact_entries.reserve(exact_count);
  wildcard_entries.reserve(wildcard_count);
  v4_blocks.reserve(v4_count);
  // IPv6 blocks are reserved for whatever the other three kinds leave.
  v6_blocks.reserve(total - exact_count - wildcard_count - v4_count);
  for (std::uint32_t list = 0; list < lists_; ++list) {
    const auto patterns = lists[list];
    for (std::size_t i = 0; i < patterns.size(); ++i) {
      const DestinationPattern& pattern = patterns[i];
      // The position is the pattern's index within its list. This text views the pattern; each
      // table copies it into its own storage.
      const Match entry{static_cast<std::uint32_t>(i), pattern.text};
      switch (pattern.kind) {
        case PatternKind::Exact:
          exact_entries.push_back({pattern.text, list, entry.position});
          break;
        case PatternKind::Wildcard:
          wildcard_entries.push_back({pattern.text, list, entry.position});
          // Marks the wildcard's host length, so for_each_suffix looks up host suffixes of marked
          // lengths only.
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
            v4_blocks.push_back({first, last, list, entry});
          } else {
            const auto [first, last] =
                block_bounds(to_bits(network.address.to_v6()), network.prefix_length);
            v6_blocks.push_back({first, last, list, entry});
          }
          break;
        }
      }
    }
  }
  // Exact keys are the texts themselves; wildcard keys lose their leading "*." labels.
  exact_.build(exact_entries, false);
  wildcard_.build(wildcard_entries, true);
  v4_.build(std::move(v4_blocks), lists_);
  v6_.build(std::move(v6_blocks), lists_);
}

PatternIndex::Bits128 PatternIndex::to_bits(const boost::asio::ip::address_v6& address) {
  Bits128 bits = 0;
  // Bytes are taken most significant first, so key order is address order, which the block sort
  // and segment search need; ::1 becomes 1.
  for (const unsigned char byte : address.to_bytes()) bits = bits << 8 | byte;
  return bits;
}

template <typename Visit>
void PatternIndex::for_each_network_key(const IpAddress& address, Visit visit) const {
  // An IPv4 address is looked up in the IPv4 table only.
  if (address.is_v4()) return visit(v4_, address.to_v4().to_uint());
  const auto v6 = address.to_v6();
  const Bits128 key = to_bits(v6);
  visit(v6_, key);
  // An IPv4-mapped address reaches the IPv4 host, so IPv4 networks see it as that host.
  if (v6.is_v4_mapped()) visit(v4_, static_cast<std::uint32_t>(key));
}

PatternIndex::Matches PatternIndex::find_network(const IpAddress& address) const {
  Matches matches;
  for_each_network_key(address, [&](const auto& table, auto key) {
    const Matches found = table.find(key);
    for (std::size_t list = 0; list < kMaxLists; ++list) {
      // A mapped address may match in both tables; per list the earlier entry wins.
      matches[list] = earlier(matches[list], found[list]);
    }
  });
  return matches;
}

template <typename Visit>
void PatternIndex::for_each_suffix(std::string_view host, Visit visit) const {
  // Without wildcards nothing is visited.
  if (wildcard_.empty()) return;
  const auto consider = [&](std::string_view candidate) {
    if (candidate.size() < suffix_lengths_.size() && suffix_lengths_[candidate.size()]) {
      visit(candidate);
    }
  };
  // Example: "a.b.example.com" yields "a.b.example.com", "b.example.com", "example.com" and "com",
  // each visited only if a wildcard host of that length exists.
  consider(host);
  for (std::size_t dot = host.find('.'); dot != std::string_view::npos;
       dot = host.find('.', dot + 1)) {
    consider(host.substr(dot + 1));
  }
}

PatternIndex::Matches PatternIndex::find(std::string_view host,
                                         std::span<const IpAddress> addresses) const {
  struct NameKey {
    std::string_view text;
    std::uint64_t hash;
  };
  // Hashes are computed once and shared by the prefetches and lookups.
  const NameKey exact{host, StringTable::hash(host)};
  boost::container::small_vector<NameKey, 8> suffixes;
  for_each_suffix(host, [&](std::string_view suffix) {
    suffixes.push_back({suffix, StringTable::hash(suffix)});
  });

  // First lines of every lookup, then the lines they point to.
  exact_.prefetch_filter(exact.hash);
  for (const NameKey& suffix : suffixes) wildcard_.prefetch_filter(suffix.hash);
  exact_.prefetch_slots(exact.hash);
  for (const NameKey& suffix : suffixes) wildcard_.prefetch_slots(suffix.hash);
  for (const IpAddress& address : addresses) {
    for_each_network_key(address, [](const auto& table, auto key) { table.prefetch_bucket(key); });
  }
  exact_.prefetch_texts(exact.hash);
  for (const NameKey& suffix : suffixes) wildcard_.prefetch_texts(suffix.hash);
  for (const IpAddress& address : addresses) {
    for_each_network_key(address,
                         [](const auto& table, auto key) { table.prefetch_segments(key); });
  }

  // Each list is decided by its exact entries, else its wildcards, else its networks.
  Matches decided = exact_.find(exact.text, exact.hash);
  const auto all_decided = [&] {
    return std::all_of(decided.begin(), decided.begin() + static_cast<std::ptrdiff_t>(lists_),
                       [](const Match& m) { return static_cast<bool>(m); });
  };
  // all_decided looks only at the lists given. When exact entries decide every list, no other
  // table is read.
  if (all_decided()) return decided;

  // A wildcard matches the host itself or any part of it that follows a ".".
  Matches wildcards;
  // Across all suffixes the wildcard with the lowest position wins, not the longest suffix.
  for (const NameKey& suffix : suffixes) {
    const Matches found = wildcard_.find(suffix.text, suffix.hash);
    for (std::size_t list = 0; list < kMaxLists; ++list) {
      wildcards[list] = earlier(wildcards[list], found[list]);
    }
  }
  for (std::size_t list = 0; list < kMaxLists; ++list) {
    if (!decided[list]) decided[list] = wildcards[list];
  }

  // Per list, the earliest address that any of its networks contains decides.
  for (const IpAddress& address : addresses) {
    // Once every list is decided, the remaining addresses are not looked up.
    if (all_decided()) break;
    const Matches found = find_network(address);
    for (std::size_t list = 0; list < kMaxLists; ++list) {
      if (!decided[list]) decided[list] = found[list];
    }
  }
  return decided;
}

}  // namespace tarnel
