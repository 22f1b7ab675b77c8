// Where the worker finds every program it starts: by absolute path in the
// system's own folders, never through the worker's PATH (a project's `bin`
// put there, or an empty entry that names the working directory, would let
// whoever writes that folder choose what runs).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace morvane::command {

//! The system's program folders, looked in in this order.
inline constexpr std::string_view kSystemProgramPath = "/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin";

//! The absolute path of the program `name` (no slash in it) in
//! kSystemProgramPath: an executable file that resolves into a system folder,
//! owned by root and writable by nobody else, as is the folder it is in.
//! None when there is none.
std::optional<std::string> system_program(std::string_view name);

//! The program a helper run starts for `name`: `name` itself when it holds a
//! slash (a path the caller chose), else system_program(name). A development
//! build given MORVANE_TEST_PROGRAM_FOLDERS looks in its folders instead
//! (colon-separated absolute folders, or the word PATH for the absolute
//! folders of PATH), so that a test may put a fake kubectl or aws first; the
//! test programs set it to PATH unless a test says otherwise; so does the
//! benchmarks' build. A release build never reads it.
std::optional<std::string> helper_program(std::string_view name);

}  // namespace morvane::command
