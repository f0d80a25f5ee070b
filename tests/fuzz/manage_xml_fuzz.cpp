// Fuzz target of the management replies: the XML reader in both modes, the envelope, the
// cluster scripts reply and the epoch replies of the file-event file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shared/manage/cluster_script.h"
#include "shared/manage/file_event.h"
#include "shared/manage/request.h"
#include "shared/manage/xml_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  for (auto mode : {manage::xml::Mode::kStrict, manage::xml::Mode::kLenient}) {
    if (auto e = manage::xml::ReadFirstElement(in, mode); e) {
      (void)e->Find({"result", "volume"});
      (void)e->Attr("name");
    }
    (void)manage::xml::ReadElement(in, "nssReply", mode);
  }
  (void)manage::UnwrapReply(in, "nssReply");
  (void)manage::ReadResourceScripts(in);
  (void)manage::ReadSetResourceInfo("RES", in);
  (void)manage::GetEpochNumber(in);
  (void)manage::GetInactiveEpoch(in);
  (void)manage::IsEpochActive(in, "7");
  (void)manage::EpochListFailure(in);
  return 0;
}
