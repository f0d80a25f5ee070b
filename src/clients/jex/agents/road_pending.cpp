// Stand-ins for the stages that are not part of this build yet (see road.h). Each says so in
// the log and fails what it can; none pretends to have done its work.
#include "clients/jex/agents/road.h"

#include "shared/qlog/qlog.h"

namespace agents {
namespace {

void Missing(std::string_view what) { qlog::Errorf("%s is not available in this build", what); }

}  // namespace

void walkDir(const WalkInput& in) {
  Missing("The tree walk");
  if (in.status) MarkStatusAsFailed(*in.status, "failed");
}

bool ProcessUploadWorkRequest(int, WorkRequest& item) {
  Missing("File migration");
  if (item.RunStatus) MarkStatusAsFailed(*item.RunStatus, "failed");
  return false;
}


void goFileStatusHandlerV2(TTLRequest&) { Missing("Move-on-modify"); }

void RemoveTTLRunningForThisFile(const std::string&, const std::string&) { Missing("Move-on-modify bookkeeping"); }

void DirProcessCompletion(DirProcessRequest&) { Missing("Directory completion tracking"); }

void RemovePXTStubAndRelatedData(const std::string&, std::uint64_t, std::shared_ptr<WaitCounter> wg) {
  Missing("Shadow-volume stub removal");
  if (wg) wg->Done();
}

void RenameFileEFLFunc(RenameFileEFL& item) {
  Missing("Shadow-volume rename replay");
  if (item.Wg) item.Wg->Done();
}

base::Result<std::string> StartEpoch(const std::string&) {
  Missing("File-event epochs");
  return base::Fail(base::Error::New("file-event epochs are not available in this build"));
}

void ManageEpoch(const std::string&, const std::string&) { Missing("File-event epoch keep-alive"); }

base::Error UpdatePXTData(const std::string&, const AdditionalInfo&) {
  Missing("Shadow-volume tier status");
  return base::Error::New("shadow-volume tier status is not available in this build");
}

}  // namespace agents
