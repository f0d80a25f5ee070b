// manage/volume.h: volume information, attribute changes, and adding and removing volumes,
// all through the volume file system's management file.
//
//   auto info = manage::GetVolumeInfo("INIT", "VOL1");
//   if (info && info->State == "mounted") ...
//
// Volume and pool names are escaped into the requests, so a name can never change a request's
// structure; names without & < > " ' are sent byte for byte. Errors are logged where they
// arise and returned.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace manage {

struct VolumeAttributes {
  bool VolumeEncrypted = false;
  bool Readonly = false;
  bool Salvage = false;
  bool Compression = false;
  bool DirectoryQuota = false;
  bool UserQuota = false;
  bool FlushFiles = false;
  bool Mfl = false;
  bool Snapshot = false;
  bool Backup = false;
  std::uint64_t ShredCount = 0;
  bool UserTransaction = false;
  bool Migration = false;
  bool VolumeAdEnabled = false;
};

// A true field selects that attribute for SetVolumeInfo.
struct VolumeAttributeMask {
  bool VolumeEncrypted = false;
  bool Readonly = false;
  bool Salvage = false;
  bool Compression = false;
  bool DirectoryQuota = false;
  bool UserQuota = false;
  bool FlushFiles = false;
  bool Mfl = false;
  bool Snapshot = false;
  bool Backup = false;
  bool ShredCount = false;
  bool UserTransaction = false;
  bool Migration = false;
  bool VolumeAdEnabled = false;
};

struct VolumeInfo {
  std::string PoolName;
  std::string State;  // "mounted" for a volume in use
  VolumeAttributes Attributes;
};

// The pool, state and enabled attributes of `volume`. ShredCount is always 0. A reply whose
// result value is not exactly "0" fails with "Error occurred fetching volume information".
base::Result<VolumeInfo> GetVolumeInfo(std::string_view op, std::string_view volume);

// Changes the attributes of `volume` that `mask` selects (Readonly is never sent, and
// Migration is always sent as enabled). A result other than "0" fails with
// "Error occurred modify volume information: request : <request sent>".
base::Error SetVolumeInfo(std::string_view op, std::string_view volume, const VolumeAttributes& attributes,
                          const VolumeAttributeMask& mask);

// Creates `volume` in `pool`, mounted. Succeeds when the reply holds both "zOK" and "success".
base::Error AddVolume(std::string_view pool, std::string_view volume);

// Deletes `volume`. Succeeds when the reply holds both "zOK" and "success".
base::Error RemoveVolume(std::string_view volume);

// The request texts, as sent inside the <volume> or <wuqRequest> envelope.
std::string GetVolumeInfoRequest(std::string_view volume);
std::string ModifyVolumeInfoRequest(std::string_view volume, const VolumeAttributes& attributes,
                                    const VolumeAttributeMask& mask);
std::string AddVolumeRequest(std::string_view pool, std::string_view volume);
std::string RemoveVolumeRequest(std::string_view volume);

// The readings of the replies (the inner XML of <volume> or <wuqReply>), with their log lines.
base::Result<VolumeInfo> ReadVolumeInfo(std::string_view op, std::string_view volume, std::string_view inner);
base::Error ReadModifyVolumeInfo(std::string_view op, std::string_view volume, std::string_view request,
                                 std::string_view inner);
base::Error ReadAddVolume(std::string_view inner);
base::Error ReadRemoveVolume(std::string_view inner);

}  // namespace manage
