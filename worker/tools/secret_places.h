// The places on this machine that hold saved secrets: the application's data
// directory (the credentials file), the cloud programs' and kubectl's
// configuration, SSH, Docker and database password files, processes'
// environments and command lines, the shadow password files and private key
// files. A command that reads one of them asks the user first.
//
// Thread: reads the file system and the environment; safe from any thread.
#pragma once

#include <string_view>

namespace morvane::worker::tools {

//! Whether `operand`, a file operand of a read-only program run in
//! `working_directory` (the worker's own when empty), names such a place
//! once the command shell and the file system have had their say: a leading
//! `~` expanded, glob characters matched, a relative path taken from the
//! working directory, symbolic links and `..` resolved. A path that does not
//! exist yet counts by where it would be. With `recursive` (the program
//! descends into directories) a directory above such a place counts too.
//! An operand that cannot be resolved counts.
bool names_secret_place(std::string_view operand, std::string_view working_directory, bool recursive);

}  // namespace morvane::worker::tools
