// evaluate() against deny and allow lists of 10, 1 000 and 100 000 entries of each kind (exact
// hosts, wildcards, networks), with the plain ordered walk over the same lists as the baseline.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "policy/matcher.hpp"
#include "support/ordered_scan.hpp"

namespace tarnel {
namespace {

using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;

std::string hex(unsigned value) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), digits[value % 16]);
    value /= 16;
  } while (value != 0);
  return out;
}

IpAddress v4(unsigned list, unsigned i, unsigned host) {
  return address_v4((10u + list) << 24 | (i & 0xFFFF) << 8 | host);
}

IpAddress v6(unsigned list, unsigned i, unsigned host) {
  address_v6::bytes_type bytes{0x20, 0x01, 0x0d, static_cast<unsigned char>(0xb8 + list)};
  bytes[4] = static_cast<unsigned char>(i >> 8);
  bytes[5] = static_cast<unsigned char>(i);
  bytes[15] = static_cast<unsigned char>(host);
  return address_v6(bytes);
}

// `size` entries of each kind; `list` tells the deny list (0) from the allow list (1).
std::vector<std::string> make_list(unsigned list, unsigned size) {
  const std::string tag = list == 0 ? "deny" : "allow";
  std::vector<std::string> entries;
  for (unsigned i = 0; i < size; ++i) entries.push_back("h" + hex(i) + "." + tag + ".test");
  for (unsigned i = 0; i < size; ++i) entries.push_back("*.w" + hex(i) + "." + tag + ".test");
  for (unsigned i = 0; i < size; ++i) {
    // Half IPv4, half IPv6, with a few prefix lengths.
    if (i % 2 == 0) {
      entries.push_back(v4(list, i / 2, 0).to_string() + (i % 4 == 0 ? "/24" : "/28"));
    } else {
      entries.push_back(v6(list, i / 2, 0).to_string() + (i % 3 == 0 ? "/48" : "/64"));
    }
  }
  return entries;
}

struct Query {
  std::string host;
  std::vector<IpAddress> addresses;
};

// Every query carries one IPv4 and one IPv6 address. A quarter are exact hits, a quarter wildcard
// hits, a quarter network hits only, a quarter match nothing; deny and allow list take turns.
// `distinct` queries name entries spread over the whole lists.
std::vector<Query> make_queries(unsigned size, unsigned distinct) {
  std::mt19937 random(1);
  std::vector<Query> queries;
  for (unsigned q = 0; q < distinct; ++q) {
    const unsigned i = std::uniform_int_distribution<unsigned>(0, size - 1)(random);
    const unsigned list = q % 2;
    const std::string tag = list == 0 ? "deny" : "allow";
    const std::vector<IpAddress> miss = {address_v4(0xC6336401), v6(7, i, 1)};
    switch (q % 4) {
      case 0:
        queries.push_back({"h" + hex(i) + "." + tag + ".test", miss});
        break;
      case 1:
        queries.push_back({"www.api.w" + hex(i) + "." + tag + ".test", miss});
        break;
      case 2:
        queries.push_back(
            {"service-" + hex(i) + ".example.com", {v4(list, i / 2, 9), v6(list, i / 2, 9)}});
        break;
      default:
        queries.push_back({"www.example-" + hex(i) + ".org:443", miss});
        break;
    }
  }
  return queries;
}

// A new query each time, spread over the lists: at 100 000 entries most lookups leave the cache.
constexpr unsigned kSpreadQueries = 1 << 14;
// The destinations of one busy session, asked again and again.
constexpr unsigned kWorkingSetQueries = 64;

void evaluate_queries(benchmark::State& state, unsigned distinct) {
  const auto size = static_cast<unsigned>(state.range(0));
  const auto matcher =
      NetworkPolicyMatcher::create(make_list(0, size), make_list(1, size), DefaultAction::deny);
  if (!matcher) {
    state.SkipWithError(matcher.error().display().c_str());
    return;
  }
  const std::vector<Query> queries = make_queries(size, distinct);
  std::size_t next = 0;
  for (auto _ : state) {
    const Query& query = queries[next++ % queries.size()];
    benchmark::DoNotOptimize(matcher->evaluate(query.host, query.addresses));
  }
}

void BM_Evaluate(benchmark::State& state) {
  evaluate_queries(state, kSpreadQueries);
}
BENCHMARK(BM_Evaluate)->Arg(10)->Arg(1000)->Arg(100000);

void BM_EvaluateWorkingSet(benchmark::State& state) {
  evaluate_queries(state, kWorkingSetQueries);
}
BENCHMARK(BM_EvaluateWorkingSet)->Arg(10)->Arg(1000)->Arg(100000);

// The same decisions made by walking both lists in order, as the index must answer.
void BM_EvaluateOrderedScan(benchmark::State& state) {
  const auto size = static_cast<unsigned>(state.range(0));
  const auto deny = PatternSet::build(make_list(0, size));
  const auto allow = PatternSet::build(make_list(1, size));
  const std::vector<Query> queries = make_queries(size, kSpreadQueries);
  std::size_t next = 0;
  for (auto _ : state) {
    const Query& query = queries[next++ % queries.size()];
    auto rule = testing::ordered_scan(deny->patterns(), query.host, query.addresses);
    if (!rule) rule = testing::ordered_scan(allow->patterns(), query.host, query.addresses);
    benchmark::DoNotOptimize(rule);
  }
}
BENCHMARK(BM_EvaluateOrderedScan)->Arg(10)->Arg(1000);

// Building both sets for a policy of `total` entries, split evenly over lists and kinds.
void BM_Create(benchmark::State& state) {
  const auto per_kind = static_cast<unsigned>(state.range(0) / 6);
  const std::vector<std::string> deny = make_list(0, per_kind);
  const std::vector<std::string> allow = make_list(1, per_kind);
  for (auto _ : state) {
    benchmark::DoNotOptimize(NetworkPolicyMatcher::create(deny, allow, DefaultAction::deny));
  }
}
BENCHMARK(BM_Create)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarnel

BENCHMARK_MAIN();
