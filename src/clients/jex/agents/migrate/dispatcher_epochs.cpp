/*
 * Manages file-event epochs on a shadow volume through manage::DoFileEvent. StartEpoch opens one
 * and returns its number, RemoveEpoch ends it, and ManageEpoch keeps it alive by pinging until
 * stopped or until the epoch is no longer listed as active. Each call looks up the volume name
 * again from the agent's current mount-table snapshot. UpdatePXTData separately reports a tier's
 * epoch to the policy server.
 */
#include "clients/jex/agents/migrate/dispatcher_epochs.h"

#include <chrono>

#include "base/gofmt.h"
#include "base/gojson.h"
#include "clients/jex/agents/jobctl/agent_env.h"
#include "shared/httpclient/auth_token.h"
#include "shared/httpclient/init_client.h"
#include "shared/httpclient/rest.h"
#include "shared/httpclient/servers.h"
#include "shared/manage/file_event.h"
#include "shared/qlog/qlog.h"
#include "shared/vfs/mount_table.h"

namespace agents {
namespace {

// The shadow volume's name, from the agent's snapshot of the mount table.
base::Result<std::string> VolumeName(const std::string& shadow_mount, const char* empty_text) {
  // A failed lookup passes its own error on; an empty name fails with the caller's text.
  auto name = CurrentEnv().mount_tables.Current()->BareVolumeFromMountPath(shadow_mount);
  if (!name) return base::Fail(name.error());
  if (name->empty()) return base::Fail(empty_text);
  return *name;
}

}  // namespace

base::Result<std::string> StartEpoch(const std::string& shadow_mount) {
  auto name = VolumeName(shadow_mount, "Cannot fetch pxt shadow volume details because of empty volume name.");
  if (!name) return base::Fail(name.error());
  auto reply = manage::DoFileEvent("", manage::kStartEventEpoch, *name, "");
  if (!reply) {
    qlog::Errorf("Failed to add start epoch event");
    return base::Fail(reply.error());
  }
  // An empty epoch number means the reply opened no epoch.
  std::string epoch = manage::GetEpochNumber(*reply);
  if (epoch.empty()) {
    // A reply that does not report success opens no epoch: the run must not go on without one.
    auto err = base::Error::New("The file system did not start a file-event epoch on volume " + *name);
    qlog::Errorf("Failed to add start epoch event");
    return base::Fail(err);
  }
  return epoch;
}

base::Error RemoveEpoch(const std::string& shadow_mount, const std::string& epoch) {
  auto name = VolumeName(shadow_mount, "Cannot fetch pxt shadow volume details to remove epoch.");
  if (!name) return name.error();
  auto reply = manage::DoFileEvent("", manage::kRemoveEventEpoch, *name, epoch);
  if (!reply) {
    qlog::Errorf("Failed to remove epoch event with error %v", reply.error());
    return reply.error();
  }
  return {};
}

// Any failure falls back to manage::kDefaultInactiveEpochInterval, so ManageEpoch always has a
// period.
std::int64_t GetInactiveEpochInterval(const std::string& shadow_mount) {
  auto name = VolumeName(shadow_mount, "Cannot fetch pxt shadow volume details.");
  if (!name) {
    qlog::Errorf("Failed to get inactive epoch interval %v", name.error());
    return manage::kDefaultInactiveEpochInterval;
  }
  auto reply = manage::DoFileEvent("", manage::kGetInactiveEpochInterval, *name, "");
  if (!reply) {
    qlog::Errorf("Failed to get inactive epoch interval %v", reply.error());
    return manage::kDefaultInactiveEpochInterval;
  }
  return manage::GetInactiveEpoch(*reply);
}

void ManageEpoch(const std::string& shadow_mount, const std::string& epoch, const base::StopSignal& stop,
                 base::Clock& clock) {
  const std::int64_t interval = GetInactiveEpochInterval(shadow_mount);
  // Half the interval (at least one second), so that the epoch never lapses between pings.
  const auto period = std::chrono::seconds(std::max<std::int64_t>(interval / 2, 1));
  for (;;) {
    // WaitFor returns true on stop, so the first check comes only after one full period.
    if (stop.WaitFor(period, clock)) return;
    qlog::Debugf("Started a timer to ping epoch %s", epoch);
    auto name = VolumeName(shadow_mount, "Cannot fetch pxt shadow volume details.");
    // A failed name lookup is only logged; the list request below still goes out, with an empty
    // volume name.
    if (!name) qlog::Errorf("error in fetching epoch %v", name.error());
    const std::string volume = name.value_or("");
    auto list = manage::DoFileEvent("", manage::kListEpochs, volume, epoch);
    if (!list) {
      qlog::Errorf("Error in listing epoch %v", list.error());
      continue;
    }
    // A list the file system could not answer says nothing about the epoch: ping again next
    // time rather than give the epoch up and let it lapse.
    if (base::Error failed = manage::EpochListFailure(*list); failed) {
      qlog::Errorf("Error in listing epoch %v", failed);
      continue;
    }
    // An epoch that is no longer active ends the keeper for good; nothing here restarts it.
    if (!manage::IsEpochActive(*list, epoch)) {
      qlog::Errorf("Epoch not active %s", epoch);
      return;
    }
    // A failed ping is only logged, and the next period tries again.
    if (auto ping = manage::DoFileEvent("", manage::kPingEpoch, volume, epoch); !ping)
      qlog::Errorf("Failed to ping epoch event with error %v", ping.error());
  }
}

base::Error UpdatePXTData(const std::string& tier_id, const AdditionalInfo& extras) {
  // The body is {"id":<tier_id>,"epoch":<extras.Epoch>}, both escaped as JSON strings.
  std::string body = "{\"id\":";
  base::AppendJsonString(body, tier_id);
  body += ",\"epoch\":";
  base::AppendJsonString(body, extras.Epoch);
  body += '}';
  auto client = httpclient::HttpClient();
  if (!client) {
    auto err = base::Error::New("the HTTPS client is not set up");
    qlog::Errorf("Error sending request to KIV while updating tier optional data for jobid %s with %v\n", tier_id, err);
    return err;
  }
  auto resp = client->Post(httpclient::MakeRequest(
      {.host = httpclient::Servers().PolicyServer, .path = "policy/pxttiers/agent_update_pxt_tier",
       .token = httpclient::AuthToken().Load()},
      body));
  if (!resp) {
    qlog::Errorf("Error sending request to KIV while updating tier optional data for jobid %s with %v\n", tier_id,
                 resp.error());
    return resp.error();
  }
  // Any status of 300 or above is an error; unlike SetIsPXTProcessed, every 2xx counts as success.
  if (resp->status >= 300) {
    qlog::Errorf("KIV responded with error while updating tier optional data for jobid: %s, status code = %d, error = %s",
                 tier_id, resp->status, resp->body);
    return base::Error::New(base::Sprintf("status %d", resp->status));
  }
  qlog::Infof("Updated optional data for tier id %s with %s\n", tier_id, extras);
  return {};
}

}  // namespace agents
