// Throughput of the cl100k_base encoder beside the npm packages tiktoken
// (WASM) and gpt-tokenizer (bench/tokenizer_bench.mjs, run with node on the
// same texts):
// a 3.5 MB corpus of mixed JSON and log lines, and a mixed 10 MB text whose
// quarters (English prose, JSON logs, code, Chinese/Japanese/Korean prose)
// are reported one by one, 2.5 MB of emoji (joined sequences, flags, skin
// tones) and 2.5 MB of random bytes; then the time of long runs of one letter.
// Both sides are measured warm: each text is encoded once untimed, then its
// timed rounds run in the same thread (here) or process (node).
//
//   tokenizer_bench [rounds] [path of tokenizer_bench.mjs, default bench/tokenizer_bench.mjs]
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/process.h"
#include "stats.h"
#include "tests/tools/tokenizer_corpus.h"
#include "worker/tokenizer/tokenizer.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Median and best MB/s of encoding `text` `rounds` times, and its token count.
// Warm, as the npm side measures: one untimed encoding of the text first, then
// the timed rounds on the same thread, so the encoder's per-thread cache of
// recent pieces holds what the text brings, as the packages' caches do.
struct Rate {
  double median = 0, best = 0, worst = 0;
  size_t tokens = 0;
};
Rate encode_rate(const std::string& text, int rounds) {
  std::vector<double> rates;
  Rate rate;
  morvane::worker::encode_cl100k(text);
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    rate.tokens = morvane::worker::encode_cl100k(text).size();
    const double seconds = seconds_since(start);
    rates.push_back(static_cast<double>(text.size()) / 1e6 / seconds);
  }
  rate.median = percentile(rates, 50);
  rate.best = percentile(rates, 100);
  rate.worst = percentile(rates, 0);
  return rate;
}

// Runs node on the npm side, echoes its output and answers the median MB/s
// of each of its "<package> (npm): <label>: ... median <x> MB/s" lines by
// package and label.
std::map<std::string, std::map<std::string, double>> run_npm_side(const std::string& script, int rounds) {
  std::map<std::string, std::map<std::string, double>> medians;
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return medians;
  morvane::SpawnOptions options;
  options.argv = {"node", script, std::to_string(rounds)};
  options.stdout_fd = pipe_fds[1];
  auto node = morvane::spawn_process(options);
  close(pipe_fds[1]);
  if (!node) {
    close(pipe_fds[0]);
    std::printf("npm side: node could not be started: %s\n", node.error().c_str());
    return medians;
  }
  std::string output;
  char buffer[4096];
  for (ssize_t got; (got = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<size_t>(got));
  close(pipe_fds[0]);
  auto status = morvane::wait_process(*node);
  std::fputs(output.c_str(), stdout);
  if (!status || *status != 0) std::printf("npm side: node ended with status %d\n", status ? *status : -1);
  size_t begin = 0;
  while (begin < output.size()) {
    size_t end = output.find('\n', begin);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(begin, end - begin);
    begin = end + 1;
    const size_t package_end = line.find(" (npm): ");
    if (package_end == std::string::npos) continue;
    const size_t label_begin = package_end + 8;
    const size_t colon = line.find(": ", label_begin);
    const size_t median = line.find("median ");
    if (colon == std::string::npos || median == std::string::npos) continue;
    medians[line.substr(0, package_end)][line.substr(label_begin, colon - label_begin)] =
        std::atof(line.c_str() + median + 7);
  }
  return medians;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  if (rounds < 1) rounds = 1;
  const std::string script = argc > 2 ? argv[2] : "bench/tokenizer_bench.mjs";
  morvane::worker::encode_cl100k("warm up");  // loads the ranks

  // The same texts as tokenizer_bench.mjs, by the same generators and seeds.
  std::vector<std::pair<std::string, std::string>> texts;
  texts.emplace_back("corpus", morvane::testing::make_tokenizer_corpus(20261213, 30000));
  const std::array<std::string, 4> quarters = morvane::testing::make_mixed_text(20261214, 2'500'000);
  static constexpr std::array<const char*, 4> quarter_names = {"mixed prose", "mixed JSON logs", "mixed code", "mixed CJK"};
  std::string whole;
  for (size_t index = 0; index < quarters.size(); ++index) {
    texts.emplace_back(quarter_names[index], quarters[index]);
    whole += quarters[index];
  }
  texts.emplace_back("mixed 10 MB whole", whole);
  texts.emplace_back("emoji", morvane::testing::make_emoji_text(20261215, 2'500'000));
  texts.emplace_back("random bytes", morvane::testing::make_random_bytes(20261216, 2'500'000));

  std::map<std::string, double> ours;
  for (const auto& [label, text] : texts) {
    const Rate rate = encode_rate(text, rounds);
    ours[label] = rate.median;
    std::printf("encode_cl100k: %s: %.2f MB, %zu tokens, median %.1f MB/s, best %.1f MB/s, worst %.1f MB/s over %d rounds\n",
                label.c_str(), static_cast<double>(text.size()) / 1e6, rate.tokens, rate.median, rate.best, rate.worst,
                rounds);
  }
  for (size_t length : {size_t{100000}, size_t{1} << 20}) {
    const std::string run(length, 'a');
    auto start = Clock::now();
    size_t run_tokens = morvane::worker::encode_cl100k(run).size();
    std::printf("encode_cl100k: %zu x 'a' -> %zu tokens in %.1f ms\n", length, run_tokens, seconds_since(start) * 1e3);
  }
  std::fflush(stdout);

  const auto theirs = run_npm_side(script, rounds);
  if (theirs.empty()) return 1;
  std::printf("encode_cl100k vs the npm packages, both warm, median MB/s (ratio to the faster of them):\n");
  for (const auto& [label, text] : texts) {
    std::string line = fmt::format("  {:<18} {:8.1f}", label, ours[label]);
    double fastest = 0;
    for (const auto& [package, rates] : theirs) {
      auto found = rates.find(label);
      const double rate = found == rates.end() ? 0 : found->second;
      line += fmt::format(" | {} {:6.1f}", package, rate);
      fastest = std::max(fastest, rate);
    }
    if (fastest > 0) line += fmt::format("  = {:.2f}x", ours[label] / fastest);
    std::printf("%s\n", line.c_str());
  }
  return 0;
}
