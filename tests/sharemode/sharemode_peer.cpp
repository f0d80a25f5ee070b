// sharemode_peer DB entry|chainlock|garbage DEV INO [PID]
//   entry:     adds a share-mode entry of process PID (default: this one) for (DEV, INO)
//              through the agent's layer;
//   garbage:   stores a value under the record's key that is no share-mode record;
//   chainlock: holds tdb's record lock of (DEV, INO) directly through tdb.
// Prints "ready" once it holds it, then waits for a line (or end of input) and exits, letting
// go of the lock; an entry stays in the database after the exit.
#include <fcntl.h>
#include <unistd.h>
#include <tdb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "clients/jex/agents/platform/sharemodes.h"

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) return 2;
  std::string mode = argv[2];
  agents::ShareModeKey key{std::strtoull(argv[3], nullptr, 10), std::strtoull(argv[4], nullptr, 10), 0};
  std::string line;
  if (mode == "entry") {
    auto opened = agents::ShareModeDb::Open(argv[1]);
    if (!opened) return 1;
    auto& db = *opened;
    agents::ShareModeEntry e;
    e.dev = key.dev;
    e.ino = key.ino;
    e.access_mask = 3;
    e.pid = argc == 6 ? static_cast<std::uint32_t>(std::atoi(argv[5])) : static_cast<std::uint32_t>(getpid());
    e.cluster_node = 0xFFFFFFFF;
    if (db->LockRecord(key) || db->CreateEntry(key, e, "peer") || db->UnlockRecord(key)) return 1;
    std::cout << "ready" << std::endl;
    std::getline(std::cin, line);
    return 0;
  }
  if (mode == "garbage") {
    tdb_context* tdb = tdb_open(argv[1], 0, TDB_DEFAULT, O_RDWR | O_CREAT, 0644);
    if (!tdb) return 1;
    std::string k = agents::EncodeShareModeKey(key), v = "junk";
    TDB_DATA kd{reinterpret_cast<unsigned char*>(k.data()), k.size()};
    TDB_DATA vd{reinterpret_cast<unsigned char*>(v.data()), v.size()};
    int rc = tdb_store(tdb, kd, vd, TDB_REPLACE);
    tdb_close(tdb);
    return rc == 0 ? 0 : 1;
  }
  if (mode == "chainlock") {
    tdb_context* tdb = tdb_open(argv[1], 0, TDB_DEFAULT, O_RDWR | O_CREAT, 0644);
    if (!tdb) return 1;
    std::string k = agents::EncodeShareModeKey(key);
    TDB_DATA d{reinterpret_cast<unsigned char*>(k.data()), k.size()};
    if (tdb_chainlock(tdb, d) != 0) return 1;
    std::cout << "ready" << std::endl;
    std::getline(std::cin, line);
    tdb_chainunlock(tdb, d);
    tdb_close(tdb);
    return 0;
  }
  return 2;
}
