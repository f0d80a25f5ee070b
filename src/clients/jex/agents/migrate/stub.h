// agents/migrate/stub.h: the stub of a migrated file on the secondary volume, and the deletion of its
// primary copy.
//
// The stub is a sparse file of the primary's size at the same relative path, with the
// primary's extended attributes (its new .cbvsig among them), its velmark.metadata2, its
// access and modification times and its attribute word plus the migrated bit. Directories the
// stub needs are created and take the velmark.metadata2 of the matching primary directories.
// In a shadow-volume run the source file stays; in a two-pass shadow-volume run no attributes
// are copied here. Results: 0 success, -1 failure. Runs on the worker that holds the file's
// claim.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "clients/jex/agents/jobctl/work_items.h"
#include "clients/jex/agents/migrate/data_step.h"

namespace agents {

struct StubArgs {
  std::string path;            // the primary file
  std::string primary_root;    // the primary volume's mount path (or name)
  std::string secondary_root;  // the secondary volume's mount path
  std::string stub_path;       // from CheckFileRequest
  std::uint32_t attribute_word = 0xFFFFFFFF;
  struct stat st {};           // the primary's status (its size)
  AdditionalInfo extras;
  // What the primary looked like when its last chunk was read. When set, the primary is
  // deleted only while it still shows it (checked right before the unlink); a primary that
  // changed is kept, its stub removed, and the call fails.
  std::optional<FileIdentity> identity;
};

int ManageStubFileCreation(const StubArgs& a);
int CreateStubFileWithMgBitSet(const StubArgs& a);
int DeletePrimeryFile(const StubArgs& a);

// Makes the stub (created exclusively, never over an existing entry) and its directories;
// `created` tells whether this call created the stub file.
int createStubFile(const std::string& path, const std::string& primary_root, const std::string& secondary_root,
                   const std::string& stub_path, std::uint32_t attribute_word, const struct stat& st, bool two_pass,
                   bool* created);

// Makes the stub's directory chain (mode 0777 before the umask) and copies velmark.metadata2
// of each primary directory onto its counterpart, up to but not including the secondary root.
base::Error CreateDirAndCopyRights(const std::string& primary_root_slash, const std::string& secondary_root,
                                   const std::string& stub_path, bool two_pass);

// The two-pass mode of a run: the flag is set and the run is a shadow-volume run.
bool TwoPass(const AdditionalInfo& extras);

}  // namespace agents
