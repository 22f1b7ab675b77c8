// Throughput of the cl100k_base encoder on a 3.5 MB corpus of mixed JSON and
// log lines, and the time of a 1 MB run of one letter; then the same figures
// from the npm package tiktoken (bench/tokenizer_bench.mjs, run with node on
// the same corpus).
//
//   tokenizer_bench [rounds] [path of tokenizer_bench.mjs, default bench/tokenizer_bench.mjs]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/process.h"
#include "stats.h"
#include "tests/tools/tokenizer_corpus.h"
#include "worker/tokenizer/tokenizer.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  if (rounds < 1) rounds = 1;
  const std::string corpus = morvane::testing::make_tokenizer_corpus(20261213, 30000);
  morvane::worker::encode_cl100k("warm up");  // loads the ranks

  std::vector<double> rates;
  size_t tokens = 0;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    tokens = morvane::worker::encode_cl100k(corpus).size();
    rates.push_back(static_cast<double>(corpus.size()) / 1e6 / seconds_since(start));
  }
  std::printf("encode_cl100k: %.2f MB corpus, %zu tokens, median %.1f MB/s, best %.1f MB/s over %d rounds\n",
              static_cast<double>(corpus.size()) / 1e6, tokens, percentile(rates, 50), percentile(rates, 100), rounds);

  for (size_t length : {size_t{100000}, size_t{1} << 20}) {
    const std::string run(length, 'a');
    auto start = Clock::now();
    size_t run_tokens = morvane::worker::encode_cl100k(run).size();
    std::printf("encode_cl100k: %zu x 'a' -> %zu tokens in %.1f ms\n", length, run_tokens, seconds_since(start) * 1e3);
  }
  std::fflush(stdout);

  const std::string script = argc > 2 ? argv[2] : "bench/tokenizer_bench.mjs";
  auto node = morvane::spawn_process({"node", script, std::to_string(rounds)});
  if (!node) {
    std::printf("tiktoken (npm): node could not be started\n");
    return 1;
  }
  auto status = morvane::wait_process(*node);
  return status && *status == 0 ? 0 : 1;
}
