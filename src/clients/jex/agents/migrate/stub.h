// agents/migrate/stub.h: the stub of a migrated file on the secondary volume, and the deletion of its
// primary copy.
//
// The stub is a sparse file of the primary's size at the same relative path, with the
// primary's extended attributes (its new .cbvsig among them), its velmark.metadata2, its
// access and modification times and its attribute word plus the migrated bit. Directories the
// stub needs are created and take the velmark.metadata2 of the matching primary directories.
// In a shadow-volume run the source file stays; in a two-pass shadow-volume run no attributes
// are copied here. Each step that fails is logged where it fails and returned as the error.
// The stub is built whole under its temporary name (StubTemporaryPath, platform/stub_temp.h)
// in its own folder, worked on through its descriptor, synced, and only then renamed to its
// name, so a kill at any step leaves that name empty or holding a complete stub, and the
// primary is deleted only after the rename. Runs on the worker that holds the file's claim.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "clients/jex/agents/jobctl/agent_env.h"
#include "clients/jex/agents/jobctl/work_items.h"
#include "clients/jex/agents/migrate/data_step.h"
#include "clients/jex/agents/platform/volfmt.h"
#include "clients/jex/shared/timestamps.h"

namespace agents {

struct StubArgs {
  std::string path;            // the primary file
  std::string primary_root;    // the primary volume's mount path (or name)
  std::string secondary_root;  // the secondary volume's mount path
  std::string stub_path;       // from CheckFileRequest
  std::uint32_t attribute_word = 0xFFFFFFFF;
  struct stat st {};           // the primary's status (its size)
  AdditionalInfo extras;
  // What the primary looked like once its signature was written. When set, the primary is
  // deleted only while it still shows it (checked right before the unlink); a primary that
  // changed is kept, its stub removed, and the call fails with a FileChanged payload.
  std::optional<FileIdentity> identity;
  // What is already known of the primary, taken instead of reading it again: its extended
  // attributes as the data step read them once its signature was written (a later change of
  // them moves its change time, which `identity` then no longer shows), its access and
  // modification times, and its volume's mount path as the run looked it up.
  std::optional<std::vector<XattrEntry>> xattrs{};
  std::optional<shared::TimeStampPair> times{};
  std::optional<base::Result<std::string>> primary_mount{};
  // When set, written as the stub's creation time once its primary is gone.
  std::optional<std::uint64_t> created{};
  // The run's secondary as its checks resolved it. The stub is put in place only while the
  // secondary root still is that volume: the same device and inode, still mounted there, its
  // pair marker still naming the pair (unset: the volume mounted at `secondary_root` now,
  // whose marker must name it). Otherwise the call fails with a SecondaryGone payload.
  std::optional<SecondaryRoot> secondary{};
  // The agent's context: the temporary stub is claimed in its files in use, and its flags
  // give the two-pass mode.
  AgentEnv* env = nullptr;
  // Whether the stub's folder, once opened, is kept open for the next stubs made in it within
  // the second (a migration run's files; the run lets go of its folders when it ends).
  bool hold_folder = false;
};

// The secondary volume of a stub is no longer the one its run resolved (removed, unmounted,
// replaced or unpaired): nothing was put on it, and no later stub of the run will be.
struct SecondaryGone final : base::ErrorPayload {
  std::string text;
  explicit SecondaryGone(std::string t) : text(std::move(t)) {}
  std::string Text() const override { return text; }
};

base::Error ManageStubFileCreation(const StubArgs& a);
base::Error CreateStubFileWithMgBitSet(const StubArgs& a);
base::Error DeletePrimeryFile(const StubArgs& a);

// Gives a primary that stays after a failed step the read-only bits of `attribute_word` back
// (RestoreReadOnlyBits): writing its signature or preparing its deletion may have cleared them.
// With `identity`, a file that has taken the primary's place (another inode) is left alone.
// A failure is logged.
void KeepReadOnlyBits(const std::string& path, std::uint32_t attribute_word,
                      const std::optional<FileIdentity>& identity);

// An open stub folder (stub.cpp): the stub is created, renamed and made durable through it.
struct StubFolder;

// A stub being built: its temporary name, claimed in the files-in-use registry while it is
// built, its folder, and its descriptor, open for reading and writing once it was created. All
// are let go when the record goes.
struct StubBuild {
  std::string temporary;
  FilesInUse* claimed = nullptr;  // the registry that holds the claim on `temporary`, once taken
  std::shared_ptr<StubFolder> folder;  // the folder `temporary` was created in
  int fd = -1;
  StubBuild() = default;
  StubBuild(const StubBuild&) = delete;
  StubBuild& operator=(const StubBuild&) = delete;
  ~StubBuild();
};

// Makes the stub's directories and the stub under its temporary name (created exclusively,
// never over an entry that is not a leftover of the agent's), with everything but its
// read-only bits: its attribute record, migrated bit and creation time are written at once.
// A folder made sure of in the last second is taken as it was (made, its rights copied),
// unless the stub's creation finds it gone; an owner, group or mode that the creation gave
// the stub already is not given again. An entry at the stub path refuses it. `b.fd` is the temporary stub
// whenever this call created it (also on failure, for the caller to remove it).
base::Error createStubFile(const StubArgs& a, bool two_pass, StubBuild& b);

// Makes the stub's directory chain below the secondary root (mode 0777 before the umask) and
// copies velmark.metadata2 of each primary directory onto its counterpart, up to but not
// including the secondary root. Folders are made one by one from the root, which must exist,
// without following links: neither the root nor anything above it is ever made.
base::Error CreateDirAndCopyRights(const std::string& primary_root_slash, const std::string& secondary_root,
                                   const std::string& stub_path, bool two_pass);

// Closes the stub folders kept open for the stubs of migration runs (those in use stay open
// until their stubs are made): a run that ends leaves no folder of the secondary open.
void ReleaseStubFolders();

// The two-pass mode of a run: the flag is set and the run is a shadow-volume run.
bool TwoPass(const AgentFlags& flags, const AdditionalInfo& extras);

}  // namespace agents
