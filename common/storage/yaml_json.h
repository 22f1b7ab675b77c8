// YAML text to a typed JSON tree and back: the one place where the shell and
// the worker meet yaml-cpp.
//
// Reading is safe: plain data only (mappings, lists, texts, numbers, booleans,
// null). Plain scalars are typed by the YAML 1.2 core schema (null and ~,
// true/false, integers, floats, everything else text); quoted and block
// scalars are always text. Mapping keys become texts; members keep the order
// of the file, and a repeated key keeps its first place and its last value.
//
// Writing quotes every text in double quotes, so that a text such as "9200"
// or "true" reads back as text, and writes numbers in their shortest form.
#pragma once

#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace morvane::storage {

//! Parses one YAML document. An empty document is null. Fails with the
//! parser's text (which names line and column, never the content) for text
//! that is not YAML, for a stream of more than one document, for a tag that
//! names anything but plain data, and for nesting or alias expansion beyond
//! what a configuration file needs.
Result<OrderedJson> parse_yaml(std::string_view text);

struct YamlWriteOptions {
  //! Object members in byte order of their keys, at every depth; otherwise
  //! in the order of the tree.
  bool sort_keys = true;
};

//! Block-style YAML for `value`, ending with a line feed. Fails with the
//! emitter's text, e.g. for text that is not valid UTF-8.
Result<std::string> emit_yaml(const OrderedJson& value, const YamlWriteOptions& options = {});

}  // namespace morvane::storage
