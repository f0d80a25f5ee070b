// Stand-ins for the stages that are not part of this build yet (see road.h). Each says so in
// the log and fails what it can; none pretends to have done its work.
#include "clients/jex/agents/jobctl/road.h"

#include "shared/qlog/qlog.h"

namespace agents {
namespace {

void Missing(std::string_view what) { qlog::Errorf("%s is not available in this build", what); }

}  // namespace

void RemovePXTStubAndRelatedData(const std::string&, std::uint64_t, std::shared_ptr<WaitCounter> wg) {
  Missing("Shadow-volume stub removal");
  if (wg) wg->Done();
}

}  // namespace agents
