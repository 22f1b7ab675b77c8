/*
 * Compiles a regular expression from the model with PCRE2 and searches single lines under match,
 * depth and heap limits. compile builds one State holding the compiled code, match data, match
 * context and, when JIT compiling works, a JIT stack. search reuses that same match data and
 * context for every line, so one LinePattern serves one search at a time. Errors that come from a
 * limit or from memory are reported apart from other match failures.
 */
#include "worker/context_compaction/line_pattern.h"

// The width must be set before pcre2.h is included; 8 selects the UTF-8 code unit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace morvane::worker::context_compaction {
namespace {

// Backtracking steps one line may cost (the library's default is ten times
// more), the backtracking depth, and the heap the interpreter may use.
constexpr uint32_t kMatchLimit = 1'000'000;
constexpr uint32_t kDepthLimit = 10'000;
// The heap limit is given in KiB, so this allows 64 MiB.
constexpr uint32_t kHeapLimitKib = 64 * 1024;
// The JIT code's stack bounds its recursion instead of the depth limit.
constexpr std::size_t kJitStackStart = 32 * 1024;
// The JIT stack starts at 32 KiB and may grow to at most 1 MiB.
constexpr std::size_t kJitStackMax = 1024 * 1024;

// Each deleter lets a unique_ptr free its PCRE2 object, so an early return in compile releases
// whatever was already created.
struct CodeDeleter { void operator()(pcre2_code* code) const { pcre2_code_free(code); } };
struct MatchDataDeleter { void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); } };
struct MatchContextDeleter { void operator()(pcre2_match_context* context) const { pcre2_match_context_free(context); } };
struct JitStackDeleter { void operator()(pcre2_jit_stack* stack) const { pcre2_jit_stack_free(stack); } };

std::string error_message(int code) {
  PCRE2_UCHAR message[256];
  // A negative result means an unknown code or a too-small buffer; the text then becomes the
  // number, such as "error -47".
  if (pcre2_get_error_message(code, message, sizeof message) < 0) return "error " + std::to_string(code);
  return reinterpret_cast<const char*>(message);
}

// Running out of memory counts as a limit too, like the heap and JIT stack limits.
bool is_limit(int code) {
  return code == PCRE2_ERROR_MATCHLIMIT || code == PCRE2_ERROR_DEPTHLIMIT || code == PCRE2_ERROR_HEAPLIMIT ||
         code == PCRE2_ERROR_JIT_STACKLIMIT || code == PCRE2_ERROR_NOMEMORY;
}

}  // namespace

struct LinePattern::State {
  std::unique_ptr<pcre2_code, CodeDeleter> code;
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> data;
  std::unique_ptr<pcre2_match_context, MatchContextDeleter> context;
  std::unique_ptr<pcre2_jit_stack, JitStackDeleter> jit_stack;
  // Set only when both the JIT compile and the JIT stack creation succeeded; otherwise search uses
  // the interpreter.
  bool jit = false;
};

LinePattern::LinePattern(std::unique_ptr<State> state) : state_(std::move(state)) {}
LinePattern::~LinePattern() = default;

std::unique_ptr<LinePattern> LinePattern::compile(std::string_view pattern, bool case_sensitive, std::string& error) {
  auto state = std::make_unique<State>();
  int code = 0;
  PCRE2_SIZE offset = 0;
  // PCRE2_UTF reads pattern and subject as UTF-8; PCRE2_UCP makes classes such as \w and \d follow
  // Unicode properties.
  uint32_t options = PCRE2_UTF | PCRE2_UCP;
  if (!case_sensitive) options |= PCRE2_CASELESS;
  // On failure PCRE2 sets `code` to the error number used for the message; the error offset is not
  // reported.
  state->code.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &code, &offset, nullptr));
  if (!state->code) {
    error = error_message(code);
    return nullptr;
  }
  // The match data is sized from the pattern's capture groups and is reused for every line.
  state->data.reset(pcre2_match_data_create_from_pattern(state->code.get(), nullptr));
  state->context.reset(pcre2_match_context_create(nullptr));
  if (!state->data || !state->context) {
    error = "out of memory";
    return nullptr;
  }
  pcre2_set_match_limit(state->context.get(), kMatchLimit);
  pcre2_set_depth_limit(state->context.get(), kDepthLimit);
  pcre2_set_heap_limit(state->context.get(), kHeapLimitKib);
  // Without JIT support the interpreter runs under the same limits.
  if (pcre2_jit_compile(state->code.get(), PCRE2_JIT_COMPLETE) == 0) {
    state->jit_stack.reset(pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr));
    if (state->jit_stack) {
      // A null callback makes every JIT match run through this context use this stack.
      pcre2_jit_stack_assign(state->context.get(), nullptr, state->jit_stack.get());
      state->jit = true;
    }
  }
  // The constructor is private, so make_unique cannot reach it.
  return std::unique_ptr<LinePattern>(new LinePattern(std::move(state)));
}

LinePattern::Outcome LinePattern::search(std::string_view line, std::string& error) {
  const auto subject = reinterpret_cast<PCRE2_SPTR>(line.data());
  // The lines were repaired to valid UTF-8 before they get here.
  const int result = state_->jit ? pcre2_jit_match(state_->code.get(), subject, line.size(), 0, 0, state_->data.get(), state_->context.get())
                                 : pcre2_match(state_->code.get(), subject, line.size(), 0, PCRE2_NO_UTF_CHECK,
                                               state_->data.get(), state_->context.get());
  // Zero also means a match, one whose captures did not fit the match data.
  if (result >= 0) return Outcome::found;
  if (result == PCRE2_ERROR_NOMATCH) return Outcome::not_found;
  error = error_message(result);
  return is_limit(result) ? Outcome::limit_reached : Outcome::failed;
}

}  // namespace morvane::worker::context_compaction
