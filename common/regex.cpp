#include "common/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cctype>
#include <new>

namespace morvane {
namespace {

// The heap the interpreter may use for one search; the JIT code's stack
// bounds its recursion instead of the depth limit.
constexpr std::uint32_t kHeapLimitKib = 64 * 1024;
constexpr std::size_t kJitStackStart = 32 * 1024;
constexpr std::size_t kJitStackMax = 1024 * 1024;

// The first try of a budgeted search; most lines of most patterns take a
// handful of steps, so a cheap line costs the budget little.
constexpr std::uint32_t kFirstTrySteps = 32;
constexpr std::uint32_t kTryGrowth = 16;

// Settings that may lead a pattern: they choose conventions, not limits.
constexpr std::string_view kAllowedSettings[] = {"UTF",     "UCP", "CR",          "LF",          "CRLF",     "ANYCRLF",
                                                 "ANY",     "NUL", "BSR_ANYCRLF", "BSR_UNICODE", "NOTEMPTY", "NOTEMPTY_ATSTART"};
// Backtracking verbs: a pattern item, after which no setting is read.
constexpr std::string_view kVerbs[] = {"ACCEPT", "FAIL", "F", "COMMIT", "PRUNE", "SKIP", "THEN", "MARK"};

template <std::size_t N>
bool listed(const std::string_view (&names)[N], std::string_view name) {
  for (std::string_view known : names)
    if (known == name) return true;
  return false;
}

// Why the settings leading `pattern` are refused, or empty when they are not.
std::string refused_setting(std::string_view pattern) {
  std::size_t at = 0;
  while (pattern.substr(at, 2) == "(*") {
    std::size_t end = at + 2;
    while (end < pattern.size() && (std::isupper(static_cast<unsigned char>(pattern[end])) || pattern[end] == '_')) ++end;
    const std::string_view name = pattern.substr(at + 2, end - at - 2);
    if (name.empty() || listed(kVerbs, name)) return {};
    const std::size_t close = pattern.find(')', end);
    if (!listed(kAllowedSettings, name) || end >= pattern.size() || pattern[end] != ')') {
      const std::string_view shown = pattern.substr(at, close == std::string_view::npos ? end - at : close + 1 - at);
      return "the pattern setting " + std::string(shown) +
             " is not allowed: it would change the search's limits or optimisations";
    }
    at = end + 1;
  }
  return {};
}

std::string error_message(int code) {
  PCRE2_UCHAR message[256];
  if (pcre2_get_error_message(code, message, sizeof message) < 0) return "error " + std::to_string(code);
  return reinterpret_cast<const char*>(message);
}

bool is_limit(int code) {
  return code == PCRE2_ERROR_MATCHLIMIT || code == PCRE2_ERROR_DEPTHLIMIT || code == PCRE2_ERROR_HEAPLIMIT ||
         code == PCRE2_ERROR_JIT_STACKLIMIT || code == PCRE2_ERROR_NOMEMORY;
}

struct MatchDataDeleter { void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); } };
struct MatchContextDeleter { void operator()(pcre2_match_context* context) const { pcre2_match_context_free(context); } };
struct JitStackDeleter { void operator()(pcre2_jit_stack* stack) const { pcre2_jit_stack_free(stack); } };

// One thread's match state, used by every pattern searched on that thread:
// the whole match's range and the first group's are read, so two pairs of
// offsets are enough (PCRE2 fills what fits and answers 0 for the rest).
struct MatchState {
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> data;
  std::unique_ptr<pcre2_match_context, MatchContextDeleter> context;
  std::unique_ptr<pcre2_jit_stack, JitStackDeleter> jit_stack;
};

MatchState& match_state() {
  thread_local MatchState state;
  if (!state.data) {
    state.data.reset(pcre2_match_data_create(2, nullptr));
    state.context.reset(pcre2_match_context_create(nullptr));
    state.jit_stack.reset(pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr));
    if (!state.data || !state.context || !state.jit_stack) throw std::bad_alloc();
    pcre2_set_heap_limit(state.context.get(), kHeapLimitKib);
    pcre2_jit_stack_assign(state.context.get(), nullptr, state.jit_stack.get());
  }
  return state;
}

}  // namespace

struct Regex::Code {
  pcre2_code* code = nullptr;
  bool jit = false;
  bool utf = false;
  std::uint32_t match_limit = 0;
  std::uint32_t depth_limit = 0;
  ~Code() { pcre2_code_free(code); }
};

Result<Regex> Regex::compile(std::string_view pattern, const RegexOptions& options) {
  if (std::string refused = refused_setting(pattern); !refused.empty()) return Failure{std::move(refused)};
  auto code = std::make_shared<Code>();
  std::uint32_t flags = 0;
  if (options.utf) flags |= PCRE2_UTF | PCRE2_UCP;
  if (!options.case_sensitive) flags |= PCRE2_CASELESS;
  if (options.crlf_lines) flags |= PCRE2_DOLLAR_ENDONLY;
  if (options.anchored) flags |= PCRE2_ANCHORED;
  if (options.no_start_optimization) flags |= PCRE2_NO_START_OPTIMIZE;
  pcre2_compile_context* context = nullptr;
  if (options.crlf_lines) {
    context = pcre2_compile_context_create(nullptr);
    if (context == nullptr) return Failure{"out of memory"};
    pcre2_set_newline(context, PCRE2_NEWLINE_ANYCRLF);
  }
  int error = 0;
  PCRE2_SIZE offset = 0;
  code->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &error, &offset, context);
  pcre2_compile_context_free(context);
  if (code->code == nullptr) return Failure{error_message(error)};
  // Without JIT support the interpreter runs under the same limits.
  code->jit = pcre2_jit_compile(code->code, PCRE2_JIT_COMPLETE) == 0;
  code->utf = options.utf;
  code->match_limit = options.match_limit;
  code->depth_limit = options.depth_limit;
  return Regex(std::move(code));
}

Regex::Match Regex::search(std::string_view text, std::size_t offset) const {
  return search_limited(text, offset, code_->match_limit);
}

Regex::Match Regex::search(std::string_view text, StepBudget& budget, std::size_t offset) const {
  std::uint32_t limit = std::min(kFirstTrySteps, code_->match_limit);
  while (true) {
    const auto paid = static_cast<std::uint32_t>(std::min<std::uint64_t>(limit, budget.remaining_));
    if (paid == 0) {
      Match spent;
      spent.outcome = Outcome::budget_spent;
      spent.error = "the step budget is spent";
      return spent;
    }
    int code = 0;
    Match match = search_limited(text, offset, paid, &code);
    budget.remaining_ -= paid;
    if (code != PCRE2_ERROR_MATCHLIMIT) return match;
    // The try ran out of steps: the search's own limit ends it; the budget
    // may pay for a larger try.
    if (paid == code_->match_limit) return match;
    if (paid < limit) {
      match.outcome = Outcome::budget_spent;
      match.error = "the step budget is spent";
      return match;
    }
    limit = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{limit} * kTryGrowth, code_->match_limit));
  }
}

Regex::Match Regex::search_limited(std::string_view text, std::size_t offset, std::uint32_t match_limit,
                                   int* engine_code) const {
  MatchState& state = match_state();
  pcre2_set_match_limit(state.context.get(), match_limit);
  pcre2_set_depth_limit(state.context.get(), code_->depth_limit);
  const auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  const std::uint32_t no_check = code_->utf ? PCRE2_NO_UTF_CHECK : 0;
  // Callers pass valid UTF-8 in UTF mode (see RegexOptions::utf).
  const int result =
      code_->jit ? pcre2_jit_match(code_->code, subject, text.size(), offset, 0, state.data.get(), state.context.get())
                 : pcre2_match(code_->code, subject, text.size(), offset, no_check, state.data.get(), state.context.get());
  if (engine_code != nullptr) *engine_code = result;
  Match match;
  if (result >= 0) {
    const PCRE2_SIZE* range = pcre2_get_ovector_pointer(state.data.get());
    match.outcome = Outcome::found;
    match.begin = range[0];
    match.end = range[1];
    if ((result == 0 || result >= 2) && range[2] != PCRE2_UNSET) {
      match.has_group = true;
      match.group_begin = range[2];
      match.group_end = range[3];
    }
  } else if (result == PCRE2_ERROR_NOMATCH) {
    match.outcome = Outcome::not_found;
  } else {
    match.outcome = is_limit(result) ? Outcome::limit_reached : Outcome::failed;
    match.error = error_message(result);
  }
  return match;
}

Result<std::string> Regex::replace_all(std::string_view text, std::string_view replacement) const {
  std::string out;
  std::size_t copied = 0;
  std::size_t offset = 0;
  while (offset <= text.size()) {
    const Match match = search(text, offset);
    if (match.outcome == Outcome::not_found) break;
    if (match.outcome != Outcome::found) return Failure{match.error};
    out.append(text.substr(copied, match.begin - copied));
    out.append(replacement);
    copied = offset = match.end;
    if (match.end > match.begin) continue;
    // An empty match: the next search starts one character on, so that the
    // same place is not matched again.
    if (offset == text.size()) break;
    ++offset;
    if (code_->utf) {
      while (offset < text.size() && (static_cast<unsigned char>(text[offset]) & 0xC0) == 0x80) ++offset;
    }
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace morvane
