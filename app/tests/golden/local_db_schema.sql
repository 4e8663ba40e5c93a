CREATE TABLE conversations (id TEXT PRIMARY KEY, title TEXT NOT NULL, vault TEXT, space TEXT, endpoint TEXT NOT NULL, created TEXT NOT NULL, updated TEXT NOT NULL, mirror INTEGER NOT NULL DEFAULT 0, mirror_server TEXT, server_conversation TEXT, mirrored_messages INTEGER NOT NULL DEFAULT 0, mirrored_uploads INTEGER NOT NULL DEFAULT 0);
CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, conversation TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE, role TEXT NOT NULL, content TEXT NOT NULL, citations TEXT NOT NULL, tool_calls TEXT NOT NULL, raw TEXT NOT NULL, at TEXT NOT NULL);
CREATE TABLE sqlite_sequence(name,seq);
CREATE INDEX messages_conversation ON messages(conversation, id);
CREATE TABLE uploads (id TEXT PRIMARY KEY, conversation TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE, name TEXT NOT NULL, mime TEXT NOT NULL, bytes BLOB NOT NULL, at TEXT NOT NULL);
