#include "network/pattern_index.hpp"

#include <algorithm>

namespace tarnel {
namespace {

bool is_last_key(std::uint32_t key) {
  return key == UINT32_MAX;
}
std::uint32_t next_key(std::uint32_t key) {
  return key + 1;
}

template <typename Bits>
bool is_last_key(const Bits& key) {
  return key.high == UINT64_MAX && key.low == UINT64_MAX;
}
template <typename Bits>
Bits next_key(Bits key) {
  if (++key.low == 0) ++key.high;
  return key;
}

// Ones in the top `length` bits of a 64-bit word, for length 0 to 64.
std::uint64_t top_ones(unsigned length) {
  return length == 0 ? 0 : UINT64_MAX << (64 - length);
}

}  // namespace

template <typename Key>
void PatternIndex::NetworkTable<Key>::build(std::vector<Block> blocks) {
  starts_.assign(1, Key{});
  positions_.assign(1, kNone);
  std::sort(blocks.begin(), blocks.end(), [](const Block& a, const Block& b) {
    if (a.first != b.first) return a.first < b.first;
    if (a.last != b.last) return b.last < a.last;
    return a.position < b.position;
  });
  // Blocks still open, outermost first, each with the earliest position covering it.
  struct Open {
    Key last;
    std::uint32_t position;
  };
  std::vector<Open> open;
  const auto close_innermost = [&] {
    const Open closed = open.back();
    open.pop_back();
    if (!is_last_key(closed.last))
      mark(next_key(closed.last), open.empty() ? kNone : open.back().position);
  };
  for (const Block& block : blocks) {
    while (!open.empty() && open.back().last < block.first) close_innermost();
    const std::uint32_t position =
        open.empty() ? block.position : std::min(block.position, open.back().position);
    mark(block.first, position);
    open.push_back({block.last, position});
  }
  while (!open.empty()) close_innermost();
}

template <typename Key>
void PatternIndex::NetworkTable<Key>::mark(Key start, std::uint32_t position) {
  if (starts_.back() == start) {
    positions_.back() = position;
    if (positions_.size() > 1 && positions_[positions_.size() - 2] == position) {
      starts_.pop_back();
      positions_.pop_back();
    }
    return;
  }
  if (positions_.back() == position) return;
  starts_.push_back(start);
  positions_.push_back(position);
}

template <typename Key>
std::uint32_t PatternIndex::NetworkTable<Key>::find(Key address) const {
  if (starts_.empty()) return kNone;
  const auto after = std::upper_bound(starts_.begin(), starts_.end(), address);
  return positions_[static_cast<std::size_t>(after - starts_.begin()) - 1];
}

PatternIndex::PatternIndex(std::span<const DestinationPattern> patterns) {
  std::vector<NetworkTable<std::uint32_t>::Block> v4_blocks;
  std::vector<NetworkTable<Bits128>::Block> v6_blocks;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    const DestinationPattern& pattern = patterns[i];
    const auto position = static_cast<std::uint32_t>(i);
    switch (pattern.kind) {
      case PatternKind::Exact:
        exact_.try_emplace(pattern.host, position);
        break;
      case PatternKind::Wildcard:
        wildcard_.try_emplace(pattern.host, position);
        if (suffix_lengths_.size() <= pattern.host.size()) {
          suffix_lengths_.resize(pattern.host.size() + 1);
        }
        suffix_lengths_[pattern.host.size()] = true;
        break;
      case PatternKind::Cidr: {
        const IpNetwork& network = pattern.network;
        if (network.address.is_v4()) {
          const std::uint32_t mask =
              static_cast<std::uint32_t>(top_ones(network.prefix_length) >> 32);
          const std::uint32_t first = network.address.to_v4().to_uint() & mask;
          v4_blocks.push_back({first, first | ~mask, position});
        } else {
          const Bits128 address = to_bits(network.address.to_v6());
          const unsigned length = network.prefix_length;
          const Bits128 mask{top_ones(std::min(length, 64u)),
                             top_ones(length - std::min(length, 64u))};
          const Bits128 first{address.high & mask.high, address.low & mask.low};
          v6_blocks.push_back({first, {first.high | ~mask.high, first.low | ~mask.low}, position});
        }
        break;
      }
    }
  }
  v4_.build(std::move(v4_blocks));
  v6_.build(std::move(v6_blocks));
}

PatternIndex::Bits128 PatternIndex::to_bits(const boost::asio::ip::address_v6& address) {
  const auto bytes = address.to_bytes();
  Bits128 bits;
  for (std::size_t b = 0; b < 8; ++b) {
    bits.high = bits.high << 8 | bytes[b];
    bits.low = bits.low << 8 | bytes[b + 8];
  }
  return bits;
}

std::uint32_t PatternIndex::find_network(const IpAddress& address) const {
  if (address.is_v4()) return v4_.find(address.to_v4().to_uint());
  const auto v6 = address.to_v6();
  const Bits128 key = to_bits(v6);
  const std::uint32_t position = v6_.find(key);
  // An IPv4-mapped address reaches the IPv4 host, so IPv4 networks see it as that host.
  if (v6.is_v4_mapped()) {
    return std::min(position, v4_.find(static_cast<std::uint32_t>(key.low & UINT32_MAX)));
  }
  return position;
}

std::optional<std::size_t> PatternIndex::find(std::string_view host,
                                              std::span<const IpAddress> addresses) const {
  if (!exact_.empty()) {
    if (const auto it = exact_.find(host); it != exact_.end()) return it->second;
  }
  if (!wildcard_.empty()) {
    // A suffix matches the host itself or any part of it that follows a ".".
    std::uint32_t best = kNone;
    const auto consider = [&](std::string_view candidate) {
      if (candidate.size() >= suffix_lengths_.size() || !suffix_lengths_[candidate.size()]) return;
      if (const auto it = wildcard_.find(candidate); it != wildcard_.end()) {
        best = std::min(best, it->second);
      }
    };
    consider(host);
    for (std::size_t dot = host.find('.'); dot != std::string_view::npos;
         dot = host.find('.', dot + 1)) {
      consider(host.substr(dot + 1));
    }
    if (best != kNone) return best;
  }
  for (const IpAddress& address : addresses) {
    if (const std::uint32_t position = find_network(address); position != kNone) return position;
  }
  return std::nullopt;
}

}  // namespace tarnel
