// agents/platform/sambalock.h: the agent's share-mode entries in the CIFS server's database.
//
// While the agent's entry for a file stands, the CIFS server sees the file as open by the
// agent; adding it fails when a CIFS client has the file open. Every call runs under
// SambaMutex, so at most one share-mode operation of the process runs at a time; the
// database's record lock excludes other processes. The low-level functions log nothing.
//
// lock_file:   0 added (or every entry is already the agent's own), -1 link status unreadable,
//              -2 record not lockable, -3 another process's entry exists, -4 create failed,
//              -5 database not open, -6 entries unreadable.
// unlock_file: 0 the agent's first own entry deleted (or none), -2 record not lockable,
//              -3 delete failed, -4 record release failed, -5 database not open,
//              -6 entries unreadable.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace agents {

extern std::mutex SambaMutex;

// Opens base::SystemPath("/var/lib/samba/locking.tdb") (creating it when missing) and keeps
// the handle for the process, replacing an earlier one. 0, or -1 when it cannot be opened
// (every later lock_file and unlock_file then gives -5).
int samba_db_open();

// lock_file under SambaMutex; the code unchanged.
int LockFile(const std::string& path);
// unlock_file under SambaMutex; `dev` and `ino` from the file's link status find the entry.
int UnlockFile(const std::string& path, std::uint64_t dev, std::uint64_t ino);

int lock_file(const char* path);
int unlock_file(const char* path, std::uint64_t dev, std::uint64_t ino);

}  // namespace agents
