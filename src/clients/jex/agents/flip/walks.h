// agents/flip/walks.h: the two walks of a flip's reconciliation (sync.h) and their helpers.
//
// S is the shadow volume's mount path, C the secondary's, P the primary's. The shadow walk
// renames the stubs of entries renamed on the shadow volume (and records the new names in the
// metadata journal) and moves never-migrated entries to P; the secondary walk notes the stubs
// whose shadow file is gone and the unsigned strays (which SyncWithoutEFL deletes once it has
// checked the shadow volume), notes directories missing on the shadow volume, and gives the
// remaining stubs the migrated bit and the shadow's times. Neither walk follows a symbolic
// link. Both run on the flip's thread and skip special paths; the secondary walk also skips
// the temporary files of the agent and of kivutil (IsVolumeTemporary), and the shadow walk
// takes a file of the flip's temporary form for its own only with the flip's mark on it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "clients/jex/agents/flip/residue.h"
#include "clients/jex/agents/flip/sync.h"
#include "clients/jex/agents/flip/movefile.h"

namespace agents {

enum class EntryKind { kDir, kFile, kLink, kOther };

struct FlipDirent {
  std::string name;
  EntryKind kind = EntryKind::kFile;
};

// The entries of dir sorted by name in byte order ("." and ".." left out).
base::Result<std::vector<FlipDirent>> direntsForFlip(const std::string& dir);

// A path the walks never touch (volume metadata, signatures, resource forks, ...).
bool IsSplFile(const std::string& path);

// True when path itself carries a non-empty .cbvsig.
bool IsCBVSigPresent(const std::string& path);

base::Error WalkDirShadow(const std::string& dir, const std::string& S, const std::string& C, const std::string& P,
                          LeftOnShadow* left = nullptr);
// The same walk, with the primary (P) as `copies` holds it (copies.h).
base::Error WalkDirShadow(const std::string& dir, const std::string& S, const std::string& C, PrimaryCopies& copies,
                          LeftOnShadow* left = nullptr);

// An entry of the secondary whose shadow counterpart `shadow` was missing, as the walk
// examined it (before it looked for a signature), or nullopt when it could not.
struct Orphan {
  std::string path, shadow;
  std::optional<FileIdentity> seen;
};

// What the secondary walk found gone from the shadow volume: signed stubs (deleted with the
// server's data) and unsigned strays, in walk order. Each is deleted only while it is still
// what the walk examined and its shadow counterpart is still missing.
struct Orphans {
  std::vector<Orphan> stubs, strays;
};

// `removals`: secondary directories missing on the shadow volume, deepest first.
base::Error WalkDirCBV(const std::string& dir, const std::string& S, const std::string& C, Orphans& orphans,
                       std::vector<std::string>& removals, ResidueMap& residue);

}  // namespace agents
