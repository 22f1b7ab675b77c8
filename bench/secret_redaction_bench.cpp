// The redactor's time over texts of one known form a line (each row's own
// example, numbered) beside plain text, at 5, 10, 20 and 40 MB; over the
// worst shapes (a run of one literal of the table, of "eyJ", of base64 JSON
// lines, of settings and members of secret names); and over plain, log, JSON
// and token-dense lines with 0, 30, 300 and 1,000 saved values: each time
// should grow in proportion to the size, and hardly with the number of
// values.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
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

// The redactor over plain, log, JSON and token-dense lines with more and more
// saved values (and one user a value in ten beside it).
void saved_values(const std::string& plain) {
  // Texts a vendor answers with, none holding a saved value.
  const std::string log_line =
      "ts=2024-05-01T10:00:00.123Z level=warn caller=handler.go:214 msg=\"upstream slow\" trace_id=4bf92f3577b34da6 "
      "span=00f067aa0ba902b7 user=u-81723 path=/api/v1/orders?page=2&sort=desc latency_ms=35";
  const std::string json_line =
      R"({"timestamp":"2024-05-01T10:00:00Z","level":"info","message":"GET \/api\/v1\/orders 200 in 35ms",)"
      R"("labels":{"app":"checkout","pod":"checkout-7d9f8b6c5-x2x4z"},"stream":"stdout","line":"ok"},)";
  const std::string token_line =
      "id=5f1c9a2e-7b3d-4e8f-9a0b-1c2d3e4f5a6b sha=9c56cc51b374c3ba189210d5b6d4bf57790d351c "
      "etag=W/\"a3f5c8e1d2b4\" req=Zm9vYmFyYmF6cXV4 digest=sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  std::printf("\nSaved values over 20 MB (median (min-max) of %d runs):\n", kRuns);
  // Random values as a credentials file holds them: letters, digits and a
  // few signs, 16 to 48 bytes, no two alike.
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.+/";
  std::vector<std::string> values;
  for (std::size_t index = 0; index < 1000; ++index) {
    std::string value(16 + next() % 33, ' ');
    for (char& c : value) c = kAlphabet[next() % (sizeof kAlphabet - 1)];
    values.push_back(std::move(value));
  }
  const std::pair<const char*, std::string> texts[] = {
      {"bench line", lines_of(plain, 20 * kMegabyte)},
      {"log lines", lines_of(log_line, 20 * kMegabyte)},
      {"JSON lines", lines_of(json_line, 20 * kMegabyte)},
      {"token-dense lines", lines_of(token_line, 20 * kMegabyte)},
  };
  for (const std::size_t count : {0, 30, 300, 1000}) {
    morvane::SavedSecrets secrets;
    secrets.values.assign(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(count));
    for (std::size_t index = 0; index < count / 10; ++index) {
      secrets.pairs.emplace_back("user" + std::to_string(index), values[index]);
    }
    const morvane::TextRedactor redactor(secrets);
    std::printf("%5zu values:", count);
    for (const auto& [label, text] : texts) {
      const std::vector<double> seconds = time_of(redactor, text);
      std::vector<double> rates;
      for (const double value : seconds) rates.push_back(20.0 / value);
      std::printf("  %s %s MB/s", label, spread(rates, 0).c_str());
    }
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  // "shapes": the worst shapes only; "values": the saved values only.
  const std::string_view only = argc > 1 ? std::string_view(argv[1]) : std::string_view();
  const bool shapes_only = only == "shapes";
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string plain =
      "2024-05-01T10:00:00Z INFO checkout-7d9f8b6c5-x2x4z request GET /api/v1/orders?page=2 took 35 ms status 200";
  const morvane::TextRedactor forms_only;
  if (only == "values") {
    saved_values(plain);
    return 0;
  }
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
  report("name-like words", forms_only, "api_key_", true);
  report("api-key:", forms_only, "api-key:", true);
  report("-p after mysql", forms_only, "mysql -pX ", true);
  report("kty and k: lines", forms_only, "{\"kty\": \"oct\"}\n" + run_of("k: v\n", 4096), true);
  report("escaped data blocks", forms_only, "kind: Secret\\ndata:\\n  a: YWRtaW4=\\n ", true);
  report("ODBC braces", forms_only, "Pwd={", true);
  report("XML CDATA", forms_only, "<a><![CDATA[", true);
  report("record rows", forms_only, "Key  db_password\nValue  x\n", true);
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
  saved_values(plain);
  return 0;
}
