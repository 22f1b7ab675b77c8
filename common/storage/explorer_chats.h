// The explorer_chats table, its columns and indexes: created by the shell's
// migration of assets.db and by the worker's investigation store, whichever
// opens a new file first.
#pragma once

namespace morvane::storage {

//! Every statement is guarded by IF NOT EXISTS. The text is that of a
//! released migration, whose checksum the database's journal keeps: it never
//! changes, not even by a space.
inline constexpr const char* kExplorerChatsSchema = R"sql(
CREATE TABLE IF NOT EXISTS explorer_chats (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    investigation_id TEXT NOT NULL,
    user_message TEXT,
    metadata TEXT,
    full_conversation TEXT,
    created_at TEXT NOT NULL,
    updated_at TEXT NOT NULL,
    investigation_status TEXT DEFAULT 'created',
    is_latest_investigation INTEGER DEFAULT 1,
    session_type TEXT,
    user_email TEXT,
    account_id INTEGER,
    UNIQUE(id)
);
CREATE INDEX IF NOT EXISTS idx_investigation_id ON explorer_chats(investigation_id);
CREATE INDEX IF NOT EXISTS idx_is_latest ON explorer_chats(is_latest_investigation, investigation_id);
CREATE INDEX IF NOT EXISTS idx_created_at ON explorer_chats(created_at DESC);
)sql";

}  // namespace morvane::storage
