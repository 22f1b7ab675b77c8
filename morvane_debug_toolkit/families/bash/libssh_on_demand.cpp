// The libssh functions the Bash processor calls, each forwarding to the
// library opened on its first use (common/lazy_library.h): a worker that
// never runs a script on a remote host neither maps libssh (with its TLS and
// Kerberos) nor runs its initialisers at its start.
//
// The program is not linked against libssh, so these definitions are the
// only ones it sees. When the library cannot be opened, ssh_new still hands
// out a session, one that never connects: ssh_connect fails and
// ssh_get_error says why, the way libssh reports a connection it could not
// make.
#include <libssh/libssh.h>

#include <string>

#include "common/lazy_library.h"

namespace {

morvane::LazyLibrary& libssh_library() {
  static morvane::LazyLibrary library{"libssh.so.4"};
  return library;
}

//! Stands for the one session handed out while the library is unavailable;
//! never dereferenced.
char unavailable_session;

const char* libssh_unavailable() { return libssh_library().unavailable_text("SSH client library"); }

}  // namespace

// One forwarding definition per function (common/lazy_library.h).
#define MORVANE_LIBSSH_FORWARD(...) MORVANE_LAZY_FORWARD(libssh_library(), __VA_ARGS__)

extern "C" {

MORVANE_LIBSSH_FORWARD(ssh_session, ssh_new, (void), (), reinterpret_cast<ssh_session>(&unavailable_session))
MORVANE_LIBSSH_FORWARD(void, ssh_free, (ssh_session session), (session), void())
MORVANE_LIBSSH_FORWARD(int, ssh_options_set, (ssh_session session, enum ssh_options_e type, const void* value),
                       (session, type, value), SSH_ERROR)
MORVANE_LIBSSH_FORWARD(int, ssh_connect, (ssh_session session), (session), SSH_ERROR)
MORVANE_LIBSSH_FORWARD(void, ssh_disconnect, (ssh_session session), (session), void())
MORVANE_LIBSSH_FORWARD(int, ssh_is_connected, (ssh_session session), (session), 0)
MORVANE_LIBSSH_FORWARD(const char*, ssh_get_error, (void* error), (error), libssh_unavailable())
MORVANE_LIBSSH_FORWARD(int, ssh_get_server_publickey, (ssh_session session, ssh_key* key), (session, key),
                       SSH_ERROR)
MORVANE_LIBSSH_FORWARD(int, ssh_get_publickey_hash,
                       (const ssh_key key, enum ssh_publickey_hash_type type, unsigned char** hash, size_t* hlen),
                       (key, type, hash, hlen), -1)
MORVANE_LIBSSH_FORWARD(char*, ssh_get_fingerprint_hash,
                       (enum ssh_publickey_hash_type type, unsigned char* hash, size_t len), (type, hash, len),
                       nullptr)
MORVANE_LIBSSH_FORWARD(void, ssh_clean_pubkey_hash, (unsigned char** hash), (hash), void())
MORVANE_LIBSSH_FORWARD(void, ssh_string_free_char, (char* s), (s), void())
MORVANE_LIBSSH_FORWARD(enum ssh_known_hosts_e, ssh_session_is_known_server, (ssh_session session), (session),
                       SSH_KNOWN_HOSTS_ERROR)
MORVANE_LIBSSH_FORWARD(void, ssh_key_free, (ssh_key key), (key), void())
MORVANE_LIBSSH_FORWARD(enum ssh_keytypes_e, ssh_key_type, (const ssh_key key), (key), SSH_KEYTYPE_UNKNOWN)
MORVANE_LIBSSH_FORWARD(int, ssh_pki_import_privkey_base64,
                       (const char* b64_key, const char* passphrase, ssh_auth_callback auth_fn, void* auth_data,
                        ssh_key* pkey),
                       (b64_key, passphrase, auth_fn, auth_data, pkey), SSH_ERROR)
MORVANE_LIBSSH_FORWARD(int, ssh_userauth_publickey, (ssh_session session, const char* username, const ssh_key privkey),
                       (session, username, privkey), SSH_AUTH_ERROR)
MORVANE_LIBSSH_FORWARD(int, ssh_userauth_publickey_auto,
                       (ssh_session session, const char* username, const char* passphrase),
                       (session, username, passphrase), SSH_AUTH_ERROR)
MORVANE_LIBSSH_FORWARD(int, ssh_userauth_password, (ssh_session session, const char* username, const char* password),
                       (session, username, password), SSH_AUTH_ERROR)
MORVANE_LIBSSH_FORWARD(ssh_channel, ssh_channel_new, (ssh_session session), (session), nullptr)
MORVANE_LIBSSH_FORWARD(void, ssh_channel_free, (ssh_channel channel), (channel), void())
MORVANE_LIBSSH_FORWARD(int, ssh_channel_open_session, (ssh_channel channel), (channel), SSH_ERROR)
MORVANE_LIBSSH_FORWARD(int, ssh_channel_request_exec, (ssh_channel channel, const char* cmd), (channel, cmd),
                       SSH_ERROR)
MORVANE_LIBSSH_FORWARD(int, ssh_channel_write, (ssh_channel channel, const void* data, uint32_t len),
                       (channel, data, len), SSH_ERROR)
MORVANE_LIBSSH_FORWARD(int, ssh_channel_send_eof, (ssh_channel channel), (channel), SSH_ERROR)
MORVANE_LIBSSH_FORWARD(int, ssh_channel_read_timeout,
                       (ssh_channel channel, void* dest, uint32_t count, int is_stderr, int timeout_ms),
                       (channel, dest, count, is_stderr, timeout_ms), SSH_ERROR)
MORVANE_LIBSSH_FORWARD(int, ssh_channel_read_nonblocking,
                       (ssh_channel channel, void* dest, uint32_t count, int is_stderr),
                       (channel, dest, count, is_stderr), SSH_ERROR)
MORVANE_LIBSSH_FORWARD(int, ssh_channel_is_eof, (ssh_channel channel), (channel), 1)
MORVANE_LIBSSH_FORWARD(int, ssh_channel_request_send_signal, (ssh_channel channel, const char* signum),
                       (channel, signum), SSH_ERROR)
MORVANE_LIBSSH_FORWARD(int, ssh_channel_close, (ssh_channel channel), (channel), SSH_ERROR)
MORVANE_LIBSSH_FORWARD(int, ssh_channel_get_exit_status, (ssh_channel channel), (channel), -1)

}  // extern "C"

#undef MORVANE_LIBSSH_FORWARD
