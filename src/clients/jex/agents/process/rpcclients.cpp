/*
 * Tells the scanner over RPC that a volume or cluster resource has come online or gone offline.
 * Each notice dials a fresh HTTP RPC client to the given address and makes one call. A failure is
 * logged and returned as an lmqerr error, and nothing is retried.
 */
#include "clients/jex/agents/process/rpcclients.h"

#include "base/gofmt.h"
#include "base/rpc/records.h"
#include "shared/lmqerr/lmqerr.h"
#include "shared/qlog/qlog.h"

namespace agents {

base::Result<std::unique_ptr<rpc::Client>> InitScannerRPCClient(const std::string& address) {
  auto client = rpc::Client::DialHTTP(address);
  // A dial failure is logged here and the result is returned unchanged; the callers then log it
  // again with their own context.
  if (!client) qlog::Error("Error initialising scanner rpc client in agent ", client.error());
  return client;
}

base::Error NotifyScannerOnVolumeStateChange(const std::string& scanner, const std::string& volume, bool online) {
  auto client = InitScannerRPCClient(scanner);
  if (!client) {
    qlog::Error("Error initialising scanner rpc client in agent for volume state ", client.error());
    // A failed dial is reported as ErrContactingAgentFailed and a failed call as ErrNoRunningJobs,
    // each one wrapping the underlying error.
    return lmqerr::New(lmqerr::ErrContactingAgentFailed,
                       "Error while notifying scanner for volume state change from agent via Rpc call ", {client.error()});
  }
  const rpc::VolumeOfflineReq req{volume, online};
  qlog::Infof("Notifying scanner for volume state change %v ", base::Sprintf("{%s %t}", req.Volume, req.Online));
  // The reply value is never looked at: any call that returns no error counts as delivered.
  bool reply = false;
  if (base::Error err = (*client)->Call("Handler.VolumeStateHandler", req, reply); err) {
    qlog::Error("Error occured while communicating with scanner rpc server ", err);
    return lmqerr::New(lmqerr::ErrNoRunningJobs, "Error while notifying scanner from agent via Rpc call ", {err});
  }
  return {};
}

base::Error NotifyScannerOnPoolStateChange(const std::string& scanner, const std::string& resource, bool online) {
  auto client = InitScannerRPCClient(scanner);
  if (!client) {
    qlog::Errorf("Error initialising scanner rpc client in agent for pool state change: %v", client.error());
    return lmqerr::New(lmqerr::ErrContactingAgentFailed,
                       "Error while notifying scanner for pool state change from agent via Rpc call ", {client.error()});
  }
  const rpc::PoolStateReq req{resource, online};
  qlog::Infof("Notifying scanner for pool state change %v ", base::Sprintf("{%s %t}", req.Resname, req.Online));
  bool reply = false;
  if (base::Error err = (*client)->Call("Handler.PoolRegisitartionHandler", req, reply); err) {
    qlog::Errorf("Error occured while communicating with scanner rpc server: %v", err);
    return lmqerr::New(lmqerr::ErrNoRunningJobs, "Error while notifying scanner from agent via Rpc call ", {err});
  }
  return {};
}

}  // namespace agents
