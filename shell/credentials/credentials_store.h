// The credentials file, `credentials.yaml`: a YAML mapping of connector id to
// entry, owned by the shell. Every change is a whole read-modify-write under
// one process-wide lock, written to a private temporary file beside the file
// (mode 0600, flushed to disk) and renamed over it, so a reader sees either
// the old or the new file, never a part. Entries and their keys are written
// in alphabetical order; comments and any other order are not kept.
//
// Error texts are the commands' own ("Failed to write credentials.yaml: ...").
// No credential value ever appears in them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/result.h"

namespace shell::credentials {

using morvane::OrderedJson;

//! Sets `entry` under `id`, replacing any earlier entry whole. A missing file
//! starts as an empty mapping (its directory is created, 0700); a file that
//! does not parse or does not hold a mapping starts as one too, after its
//! content is kept as "credentials.yaml.bak" (0600) beside it.
morvane::Result<void> store_entry(const std::filesystem::path& path, const std::string& id,
                                  const OrderedJson& entry);

//! The entry under `id`, std::nullopt when the file does not exist, holds no
//! mapping or has no such entry. Fails when the file cannot be read or parsed.
morvane::Result<std::optional<OrderedJson>> find_entry(const std::filesystem::path& path, const std::string& id);

enum class RemoveOutcome { Removed, NoFile };

//! Removes the entry under `id` when the file holds a mapping, and writes the
//! file anew either way. NoFile (and nothing is written) when it does not
//! exist. Fails when the file cannot be read, parsed or written.
morvane::Result<RemoveOutcome> remove_entry(const std::filesystem::path& path, const std::string& id);

//! Removes what an interrupted save may have left beside the credentials file
//! `path`: its temporary files (".credentials.yaml." or
//! ".credentials.yaml.bak." followed by six letters or digits) that are
//! regular files of this user. Other files are left alone; nothing fails.
//! Answers how many were removed. The shell runs it at start, before any save.
size_t remove_stale_temporary_files(const std::filesystem::path& path);

}  // namespace shell::credentials
