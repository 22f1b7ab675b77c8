/*
 * Resolves schema enum names to SourceKeyType and Source values. The *_named functions parse with
 * the generated protobuf parsers and answer std::nullopt for an unknown name. The described_*
 * functions wrap them, and on an unknown name they print what was missing to stderr and abort.
 */
#include "core/utils/descriptor_names.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace morvane::toolkit {
namespace {

[[noreturn]] void abort_unknown(std::string_view what, std::string_view name) {
  // %.*s takes each view's length explicitly, since a string_view need not end in a nul.
  std::fprintf(stderr, "connector family descriptors: no %.*s is named %.*s\n", static_cast<int>(what.size()),
               what.data(), static_cast<int>(name.size()), name.data());
  std::abort();
}

}  // namespace

std::optional<core::protos::SourceKeyType> key_type_named(std::string_view name) {
  core::protos::SourceKeyType type;
  if (!core::protos::SourceKeyType_Parse(std::string(name), &type)) return std::nullopt;
  return type;
}

std::optional<core::protos::Source> kind_named(std::string_view name) {
  core::protos::Source kind;
  if (!core::protos::Source_Parse(std::string(name), &kind)) return std::nullopt;
  return kind;
}

core::protos::SourceKeyType described_key_type(std::string_view name) {
  auto type = key_type_named(name);
  if (!type) abort_unknown("key type", name);
  return *type;
}

core::protos::Source described_kind(std::string_view name) {
  auto kind = kind_named(name);
  if (!kind) abort_unknown("connector kind", name);
  return *kind;
}

}  // namespace morvane::toolkit
