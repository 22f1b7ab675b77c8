// The bounded JSON parse beside nlohmann's plain parse, in the same run, on
// arrays of small objects (the shape of a table, a vendor's listing or a
// tool output) and on one large object of log lines: median and spread
// (best to worst) of each, and their ratio.
//
//   json_parse_bench [rounds, default 7] [objects..., default 10000 100000]
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/json.h"
#include "stats.h"

namespace {

using Clock = std::chrono::steady_clock;
using morvane::Json;

// `count` objects of about 90 bytes each, as a row listing is.
std::string array_of_objects(std::size_t count) {
  std::string text = "[";
  for (std::size_t index = 0; index < count; ++index) {
    if (index > 0) text += ',';
    text += fmt::format(R"({{"id":{},"name":"service-{}","healthy":{},"latency_ms":{}.5,"tags":["a","b"]}})", index,
                        index % 977, index % 3 == 0 ? "false" : "true", index % 1500);
  }
  text += ']';
  return text;
}

// One object whose members hold `count` log lines in arrays of 100.
std::string object_of_lines(std::size_t count) {
  Json value = Json::object();
  for (std::size_t index = 0; index < count; ++index) {
    value[fmt::format("batch-{:06}", index / 100)].push_back(
        fmt::format("2026-12-13T10:{:02}:{:02}Z INFO checkout-api request {} served", index / 60 % 60, index % 60,
                    index));
  }
  return value.dump();
}

template <class Work>
double millis_of(Work&& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void compare(const char* shape, const std::string& text, int rounds) {
  // Alternating rounds share the machine's state between the two.
  std::vector<double> plain_times;
  std::vector<double> bounded_times;
  std::size_t sink = 0;
  for (int round = 0; round < rounds; ++round) {
    plain_times.push_back(millis_of([&] { sink += Json::parse(text).size(); }));
    bounded_times.push_back(millis_of([&] { sink += morvane::parse_json_bounded(text).size(); }));
  }
  const double plain_median = percentile(plain_times, 50);
  const double bounded_median = percentile(bounded_times, 50);
  std::printf("%s, %.2f MB:\n", shape, static_cast<double>(text.size()) / 1e6);
  std::printf("  nlohmann plain parse: median %.1f ms (best %.1f, worst %.1f)\n", plain_median,
              percentile(plain_times, 0), percentile(plain_times, 100));
  std::printf("  parse_json_bounded:   median %.1f ms (best %.1f, worst %.1f), %.2fx the plain parse\n", bounded_median,
              percentile(bounded_times, 0), percentile(bounded_times, 100), bounded_median / plain_median);
  if (sink == 0) std::printf("  (nothing parsed)\n");
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = std::max(1, argc > 1 ? std::atoi(argv[1]) : 7);
  std::vector<std::size_t> sizes;
  for (int index = 2; index < argc; ++index) sizes.push_back(std::strtoull(argv[index], nullptr, 10));
  if (sizes.empty()) sizes = {10000, 100000};
  std::printf("%d rounds each, the two parses alternating\n", rounds);
  for (std::size_t count : sizes) {
    compare(fmt::format("array of {} objects", count).c_str(), array_of_objects(count), rounds);
  }
  compare("one object of 100,000 log lines", object_of_lines(100000), rounds);
  return 0;
}
