// base/rpc/records.h: the records of the job-control RPC service `Handler` and of the
// scanner notifications, with their gob field names and types.
//
// The field names are part of the protocol (gob matches them by name); the order is the
// order the Go peers declare them in. JSON names play no part on this wire.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/gob/gob.h"

namespace rpc {

// ---- RunPolicyHandler ----
struct Lmq2AgentPolicy {
  std::string Name;
  std::uint16_t Version = 0;
  std::string RuleGroup;
  bool operator==(const Lmq2AgentPolicy&) const = default;
};
GOB_STRUCT(Lmq2AgentPolicy, Name, Version, RuleGroup);

struct Lmq2AgentJob {
  std::uint64_t RunID = 0;
  std::uint32_t Instance = 0;
  std::uint32_t TierId = 0;
  std::string PrimaryVolume;
  Lmq2AgentPolicy Policy;
  std::uint8_t PolicyType = 0;
  std::string ShadowVolume;
  std::string Epoch;
  bool operator==(const Lmq2AgentJob&) const = default;
};
GOB_STRUCT(Lmq2AgentJob, RunID, Instance, TierId, PrimaryVolume, Policy, PolicyType, ShadowVolume, Epoch);

// The reply of nine of the methods. HttpErrorCode is an error-code name (lmqerr::ErrorCodeT,
// a text on the wire); HttpOrigErr is an error interface that no method sets.
struct RPCResp {
  bool Err = false;
  std::string HttpErrorCode;
  gob::Interface HttpOrigErr;
  std::string HttpErrorMessage;
  std::int64_t HttpRespCode = 0;
  std::vector<std::uint8_t> JsonBytes;
  bool operator==(const RPCResp&) const = default;
};
GOB_STRUCT(RPCResp, Err, HttpErrorCode, HttpOrigErr, HttpErrorMessage, HttpRespCode, JsonBytes);

struct StopInfo {
  std::uint64_t RunID = 0;
  bool operator==(const StopInfo&) const = default;
};
GOB_STRUCT(StopInfo, RunID);

struct RunInfo {
  std::uint64_t RunID = 0;
  std::uint32_t Instance = 0;
  bool operator==(const RunInfo&) const = default;
};
GOB_STRUCT(RunInfo, RunID, Instance);

struct CBVRemove {
  std::string Volume;
  bool operator==(const CBVRemove&) const = default;
};
GOB_STRUCT(CBVRemove, Volume);

// ---- UpdateAgentConfig: the configuration record (discovery.AgtKivInfo on the Go side) ----
struct AgtGlobalInfo {
  std::int64_t Version = 0;
  std::string Fdn;
  std::string AllowDataInSecure;
  bool operator==(const AgtGlobalInfo&) const = default;
};
GOB_STRUCT(AgtGlobalInfo, Version, Fdn, AllowDataInSecure);

struct AgtSpecInfo {
  std::int64_t Version = 0;
  std::string Fdn;
  std::string Id;
  std::vector<std::string> GatewayServers;
  std::vector<std::string> DataServers;
  std::string AgentsIsEnabled;
  std::string AgtPort;
  std::string RcAgtPort;
  std::string ScanPort;
  std::string Throttleenabled;
  std::int64_t Throttleduration = 0;
  std::int64_t Throttlefilelimit = 0;
  std::string IsOfflineModeActive;
  std::string LogLvl;
  bool operator==(const AgtSpecInfo&) const = default;
};
GOB_STRUCT(AgtSpecInfo, Version, Fdn, Id, GatewayServers, DataServers, AgentsIsEnabled, AgtPort, RcAgtPort,
           ScanPort, Throttleenabled, Throttleduration, Throttlefilelimit, IsOfflineModeActive, LogLvl);

struct AgtKivInfo {
  AgtGlobalInfo Agi;
  AgtSpecInfo Asi;
  bool operator==(const AgtKivInfo&) const = default;
};
GOB_STRUCT(AgtKivInfo, Agi, Asi);

// ---- ListVolumeHandler ----
struct Kiv2AgentListVolumeRequestT {
  std::string AgentName;
  bool PXTPair = false;
  bool ToCheckMedia = false;
  std::string MediaVolPath;
  bool operator==(const Kiv2AgentListVolumeRequestT&) const = default;
};
GOB_STRUCT(Kiv2AgentListVolumeRequestT, AgentName, PXTPair, ToCheckMedia, MediaVolPath);

// ---- TierHandler ----
struct Kiv2AgentTierOperationReqT {
  std::string Primary;
  std::string Secondary;
  std::string Suffix;
  std::string ShadowVolume;
  bool IsDelete = false;
  bool operator==(const Kiv2AgentTierOperationReqT&) const = default;
};
GOB_STRUCT(Kiv2AgentTierOperationReqT, Primary, Secondary, Suffix, ShadowVolume, IsDelete);

// ---- FileStatusHandler, FileStatusHandlerV2 ----
struct ChunkInfoArr {
  std::string ChunkID;
  std::int64_t Offset = 0;
  std::string Hash;
  bool operator==(const ChunkInfoArr&) const = default;
};
GOB_STRUCT(ChunkInfoArr, ChunkID, Offset, Hash);

struct FileStatusRequestT {
  std::string FileId;
  std::vector<std::string> FilePath;
  std::string VolumeName;
  std::string Name;
  std::map<std::string, gob::Interface> Metadata;
  std::vector<ChunkInfoArr> ChunkInfos;
  bool operator==(const FileStatusRequestT&) const = default;
};
GOB_STRUCT(FileStatusRequestT, FileId, FilePath, VolumeName, Name, Metadata, ChunkInfos);

// ---- PXTToKIVMigrationHandler ----
struct PXTToKIVMigrationRequestT {
  std::string PrimaryVolume;
  std::string ShadowVolume;
  std::string Epoch;
  std::uint64_t RunID = 0;
  std::uint32_t TierID = 0;
  std::uint32_t PolicyID = 0;
  std::string Schedule;
  bool operator==(const PXTToKIVMigrationRequestT&) const = default;
};
GOB_STRUCT(PXTToKIVMigrationRequestT, PrimaryVolume, ShadowVolume, Epoch, RunID, TierID, PolicyID, Schedule);

// ---- the scanner's service (client side) ----
struct VolumeOfflineReq {
  std::string Volume;
  bool Online = false;
  bool operator==(const VolumeOfflineReq&) const = default;
};
GOB_STRUCT(VolumeOfflineReq, Volume, Online);

struct PoolStateReq {
  std::string Resname;
  bool Online = false;
  bool operator==(const PoolStateReq&) const = default;
};
GOB_STRUCT(PoolStateReq, Resname, Online);

}  // namespace rpc
