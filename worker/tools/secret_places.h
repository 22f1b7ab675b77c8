// The places on this machine that hold saved secrets: the application's data
// directory (the credentials file), every dot-file and dot-folder of the home
// directory (where programs keep their credentials, tokens and shell
// histories), a `.env` file and a shell history anywhere, kubectl's
// configuration and the other credential stores the environment names
// (CLOUDSDK_CONFIG, AZURE_CONFIG_DIR, DOCKER_CONFIG, PGPASSFILE, KRB5CCNAME,
// AWS_*_FILE, NETRC, ...), a project's `.npmrc`, `.netrc`, `.yarnrc`,
// Terraform state and variable files (`*.tfvars`) and `.git/config`, the
// cloud and container programs' credential folders wherever a project keeps
// a copy (`.aws`, `.docker`, `.kube`, ...), Kerberos ticket caches
// (`krb5cc_*`), the worker's own folders for a cloud program's credentials
// (`morvane-azure-*`, `morvane-gcloud-*`), settings files named for
// passwords that give one (`config/database.yml` with `password:`), a
// service account's key exported as JSON, processes' environments and
// command lines, the shadow password files and private key files; and
// sockets, named pipes and devices, which are channels rather than files. A
// command that reads one of them asks the user first.
//
// Thread: reads the file system and the environment; safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <utility>
#include <sys/types.h>
#include <string_view>
#include <vector>

namespace morvane::worker::tools {

//! Whether `path` is `place` or lies below it, compared name by name.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& place);

//! Whether `operand`, a file operand of a read-only program run in
//! `working_directory` (the worker's own when empty), names such a place
//! once the command shell and the file system have had their say: a leading
//! `~` expanded, glob characters matched, a relative path taken from the
//! working directory, symbolic links and `..` resolved. The path as written
//! counts as well as the one it resolves to. A path that does not exist yet
//! counts by where it would be (reading it fails). A regular file with more
//! than one hard link counts: it may be another name of a secret file.
//!
//! With `recursive` (the program descends into directories) a directory
//! above such a place counts, and the tree below the operand is walked as
//! the program would walk it, symbolic links followed: any entry of it that
//! counts makes the operand count. A walk longer than the bounds (entries,
//! depth, bytes looked at for key headers) is cut, and a cut walk counts.
//! An operand that cannot be resolved counts.
bool names_secret_place(std::string_view operand, std::string_view working_directory, bool recursive);

//! names_secret_place of a path the program is given as it is: nothing in
//! it is expanded (the gate has expanded the command's words already).
bool path_names_secret_place(std::string_view path, std::string_view working_directory, bool recursive);

//! What a walled program shown the folder `folder` (resolved) must not see
//! below it, found without reading any file: every entry that counts by its
//! place or name (as path_names_secret_place judges one), a settings file
//! named for passwords (`database.yml`), every regular file with more than
//! one link, and every socket, named pipe and device. Symbolic links are not
//! followed: inside the walls they lead only to what the walls show. None
//! when the folder holds more than the walk's bounds (entries, depth,
//! entries to hide): the walls then leave the folder out. With
//! `unreadable_by_all`, every entry that not everyone may read counts too
//! (what the system's own folders show: a program run by root would read
//! them as their owner).
//! With `first_level_only`, every sub-folder counts as well and is not
//! walked: what the folder's own listing may show of a folder too large to
//! walk.
//! Regular files are judged by what they hold too, as a named path is (a
//! private key block, a service account's JSON key, a key file's name); a
//! walk that would read more than its byte bound is cut.
//! `judged_as`: where `folder` stands when it is walked under another name
//! (an open folder's descriptor under /proc/self/fd); the entries answered
//! stand below it. `max_hidden`: past that many entries to hide, none.
//! Without `look_inside`, files are judged by their names alone (for /etc,
//! walked for every call: what not everyone may read is hidden anyway).
std::optional<std::vector<std::filesystem::path>> entries_to_hide_below(const std::filesystem::path& folder,
                                                                        bool unreadable_by_all = false,
                                                                        bool first_level_only = false,
                                                                        const std::filesystem::path& judged_as = {},
                                                                        std::size_t max_hidden = 512,
                                                                        bool look_inside = true);

//! Whether `place` (a path resolved without links: where an object stands)
//! counts by where it stands and what it is called, as path_names_secret_place
//! judges a path, without looking at the object.
bool place_is_secret(const std::filesystem::path& place);

//! Whether the object open at `fd` (a descriptor of it, O_PATH or not) that
//! stands at `place` counts by what it is: anything but a regular file or a
//! folder (a socket, a named pipe, a device), a file with more than one link,
//! a key file's name, or a head that holds a private key or, for a settings
//! file named for passwords, gives one. Read through the descriptor, so the
//! object judged is the one open.
bool open_object_is_secret(int fd, const std::filesystem::path& place);

//! The files and folders of places_to_hide(), by identity (device, inode):
//! the same object under any other name counts.
std::set<std::pair<dev_t, ino_t>> secret_place_identities();

//! The places a command that runs walled must not see, as they are on this
//! machine now (resolved; those that do not exist left out): the data
//! directories, the credentials file, the credential stores named by the
//! environment, every dot-entry of the home directories, the shadow password
//! files and the user's runtime folder (its sockets).
std::vector<std::filesystem::path> places_to_hide();

}  // namespace morvane::worker::tools
