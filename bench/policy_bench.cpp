// Reading a large policy: the proxy child's start-up (network policy text to a built matcher) and
// the normal mode's reading of the policy file, each beside a plain DOM parse of the same text by
// nlohmann::json as the baseline.
//
//   build/linux/bench/policy_bench --benchmark_repetitions=10
//     --benchmark_report_aggregates_only --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "policy/matcher.hpp"
#include "policy/policy.hpp"

namespace {

// A network policy with `entries` patterns, half allowed and half denied, each list a third exact
// hosts, a third wildcards and a third networks, as block lists are written.
nlohmann::json network_policy(int entries) {
  nlohmann::json allow = nlohmann::json::array();
  nlohmann::json deny = nlohmann::json::array();
  for (int i = 0; i < entries; ++i) {
    auto& list = i % 2 == 0 ? allow : deny;
    const int n = i / 2;
    const std::string octets = std::to_string(n / 256 % 256) + "." + std::to_string(n % 256);
    switch (n % 3) {
      case 0:
        list.push_back("host" + std::to_string(n) +
                       (i % 2 == 0 ? ".allowed.example" : ".ads.example"));
        break;
      case 1:
        list.push_back("*.zone" + std::to_string(n) +
                       (i % 2 == 0 ? ".example.org" : ".track.example"));
        break;
      default:
        list.push_back((i % 2 == 0 ? "10." : "172.") + octets + ".0/24");
        break;
    }
  }
  nlohmann::json policy = {{"version", 1},
                           {"default", "deny"},
                           {"allow", allow},
                           {"deny", deny},
                           {"logging", {{"decisionLogPath", "C:\\logs\\decisions.jsonl"}}}};
  return policy;
}

// Compact, as the normal mode hands it to the proxy child.
std::string network_policy_text(int entries) {
  return network_policy(entries).dump();
}

std::string policy_file_text(int entries) {
  return R"({"sandbox":{"type":"workspace_readwrite","cwd":"C:\\work","networkAccess":true},)"
         R"("networkPolicy":)" +
         network_policy(entries).dump(2) + "}";
}

void BM_ProxyStartup(benchmark::State& state) {
  const auto text = network_policy_text(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto policy = tarnel::validate_network_policy(tarnel::parse_network_policy(text).value());
    auto matcher =
        tarnel::NetworkPolicyMatcher::create(policy->deny, policy->allow, policy->default_action);
    if (!matcher) state.SkipWithError("policy rejected");
    benchmark::DoNotOptimize(matcher);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ParseNetworkPolicy(benchmark::State& state) {
  const auto text = network_policy_text(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(tarnel::parse_network_policy(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The two steps after parsing, apart.
void BM_ValidateNetworkPolicy(benchmark::State& state) {
  const auto policy =
      tarnel::parse_network_policy(network_policy_text(static_cast<int>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(tarnel::validate_network_policy(policy.value()));
}

void BM_BuildMatcher(benchmark::State& state) {
  const auto policy = tarnel::validate_network_policy(
      tarnel::parse_network_policy(network_policy_text(static_cast<int>(state.range(0)))).value());
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        tarnel::NetworkPolicyMatcher::create(policy->deny, policy->allow, policy->default_action));
  }
}

void BM_ReadPolicyFile(benchmark::State& state) {
  const auto text = policy_file_text(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const auto policy = tarnel::read_policy_file(text);
    benchmark::DoNotOptimize(tarnel::decision_log_path(text));
    benchmark::DoNotOptimize(tarnel::network_policy_json(policy.value()));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Baseline: what the JSON library alone takes to read the same network policy text.
void BM_BaselineDomParse(benchmark::State& state) {
  const auto text = network_policy_text(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// On a shared machine the least of the repetitions is the figure least disturbed by others.
double least(const std::vector<double>& values) {
  return *std::min_element(values.begin(), values.end());
}

BENCHMARK(BM_BaselineDomParse)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", least);
BENCHMARK(BM_ParseNetworkPolicy)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", least);
BENCHMARK(BM_ValidateNetworkPolicy)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", least);
BENCHMARK(BM_BuildMatcher)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", least);
BENCHMARK(BM_ProxyStartup)
    ->Arg(10)
    ->Arg(1'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", least);
BENCHMARK(BM_ReadPolicyFile)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", least);

}  // namespace

BENCHMARK_MAIN();
