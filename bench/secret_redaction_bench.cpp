// The redactor's time over texts of one known form a line (each row's own
// example, numbered) beside plain text, at 5, 10, 20 and 40 MB; over the
// worst shapes (a run of one literal of the table, of "eyJ", of base64 JSON
// lines, of settings and members of secret names); and over plain text with
// more and more saved values: each figure should grow in proportion to the
// size and to the number of values.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "common/secret_redaction.h"
#include "stats.h"

namespace {

constexpr std::size_t kMegabyte = 1024 * 1024;
constexpr int kRuns = 3;

std::string lines_of(const std::string& line, std::size_t bytes) {
  std::string text;
  text.reserve(bytes + line.size() + 16);
  for (std::size_t number = 0; text.size() < bytes; ++number) {
    text += std::to_string(number);
    text += ' ';
    text += line;
    text += '\n';
  }
  return text;
}

// Seconds for one redaction of `text` (a copy), the median of a few runs.
std::vector<double> time_of(const morvane::TextRedactor& redactor, const std::string& text, int runs = kRuns) {
  std::vector<double> seconds;
  for (int run = 0; run < runs; ++run) {
    std::string copy = text;
    const auto start = std::chrono::steady_clock::now();
    redactor.redact(copy);
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return seconds;
}

// `line` repeated without numbers or line breaks: a run of one shape.
std::string run_of(const std::string& piece, std::size_t bytes) {
  std::string text;
  text.reserve(bytes + piece.size());
  while (text.size() < bytes) text += piece;
  return text;
}

void report(const char* label, const morvane::TextRedactor& redactor, const std::string& line, bool run = false) {
  std::printf("%-34s", label);
  for (const std::size_t megabytes : {5, 10, 20, 40}) {
    const std::string text = run ? run_of(line, megabytes * kMegabyte) : lines_of(line, megabytes * kMegabyte);
    // A run of one shape is timed once: there are many.
    const std::vector<double> seconds = time_of(redactor, text, run ? 1 : kRuns);
    std::vector<double> rates;
    for (const double value : seconds) rates.push_back(static_cast<double>(megabytes) / value);
    std::printf("  %2zu MB: %s s (%s MB/s)", megabytes, spread(seconds, 3).c_str(), spread(rates, 0).c_str());
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const bool shapes_only = argc > 1 && std::string_view(argv[1]) == "shapes";
  const std::string plain =
      "2024-05-01T10:00:00Z INFO checkout-7d9f8b6c5-x2x4z request GET /api/v1/orders?page=2 took 35 ms status 200";
  const morvane::TextRedactor forms_only;
  std::printf("Known forms, one a line (median (min-max) of %d runs):\n", kRuns);
  report("plain text", forms_only, plain);
  for (const morvane::SecretForm& form : morvane::known_secret_forms()) {
    if (shapes_only) break;
    std::string line(form.example);
    for (char& c : line) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    if (form.name == std::string_view("PEM private key block") || form.name == std::string_view("JSON web token")) {
      line = form.example;  // split over lines as it is
    }
    report(std::string(form.name).c_str(), forms_only, line);
  }

  std::printf("\nWorst shapes, each a run of one piece (one run each):\n");
  report("plain text", forms_only, plain + "\n", true);
  report("eyJ", forms_only, "eyJ", true);
  report("eyJ and a break", forms_only, "eyJhbGciOiJIUzI1NiJ9\n", true);
  report("base64 JSON lines", forms_only, "eyJsZXZlbCI6ImluZm8iLCJtc2ciOiJvayJ9\n", true);
  report("password=", forms_only, "password=", true);
  report("\"token\": \"", forms_only, "\"token\": \"", true);
  report("\"data\": {", forms_only, "{\"kind\": \"Secret\", \"data\": {", true);
  report("--token ", forms_only, " --token ", true);
  report("key: value lines", forms_only, "  api_key: 0a1b2c3d4e5f6a7b8c9d\n", true);
  for (const morvane::SecretForm& form : morvane::known_secret_forms()) {
    std::string_view literals = form.literals;
    while (!literals.empty()) {
      const auto blank = literals.find(' ');
      const std::string literal(literals.substr(0, blank));
      literals = blank == std::string_view::npos ? std::string_view() : literals.substr(blank + 1);
      report(("run of " + literal).c_str(), forms_only, literal, true);
    }
  }

  if (shapes_only) return 0;
  std::printf("\nSaved values over 20 MB of plain text:\n");
  const std::string text = lines_of(plain, 20 * kMegabyte);
  for (const std::size_t count : {0, 10, 100, 1000}) {
    morvane::SavedSecrets secrets;
    for (std::size_t index = 0; index < count; ++index) {
      secrets.values.push_back("saved-secret-value-" + std::to_string(index * 7919));
    }
    const morvane::TextRedactor redactor(secrets);
    const std::vector<double> seconds = time_of(redactor, text);
    std::vector<double> rates;
    for (const double value : seconds) rates.push_back(20.0 / value);
    std::printf("%5zu values: %s s (%s MB/s)\n", count, spread(seconds, 3).c_str(), spread(rates, 0).c_str());
  }
  return 0;
}
