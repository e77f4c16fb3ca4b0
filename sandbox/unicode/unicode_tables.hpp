#pragma once
// Tables generated from the Unicode Character Database (generate_tables.py). Every table is sorted
// by code point and its entries do not overlap, so lookups are binary searches.
#include <cstdint>
#include <span>

namespace tarnel::unicode::tables {

struct CodeRange {
  char32_t first;
  char32_t last;  // inclusive
};

// Simple one-to-one case mapping: every code point first, first + stride, ... up to last maps to
// itself plus delta. Code points between the strides are not part of the run.
struct DeltaRun {
  char32_t first;
  char32_t last;
  std::int32_t delta;
  std::uint32_t stride;  // 1 or 2
};

// A full mapping to one to three code points where it differs from the simple mapping.
struct FullMapping {
  char32_t code;
  std::uint32_t length;
  char32_t mapping[3];
};

std::span<const CodeRange> white_space();
std::span<const CodeRange> cased();
std::span<const CodeRange> case_ignorable();
std::span<const DeltaRun> lower_runs();
std::span<const DeltaRun> upper_runs();
std::span<const FullMapping> lower_full();
std::span<const FullMapping> upper_full();

}  // namespace tarnel::unicode::tables
