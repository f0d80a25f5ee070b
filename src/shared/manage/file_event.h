// manage/file_event.h: file-event epochs of a volume, through its management file
// "/_admin/Manage_WUQ/Volume/<volume>/FileEvents.xml".
//
//   auto reply = manage::DoFileEvent("LISTVOL", manage::kStartEventEpoch, "SHADOW1", "");
//   std::string epoch = reply ? manage::GetEpochNumber(*reply) : "";
//
// Each call is an exchange of its own; nothing is kept between calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace manage {

// Operation codes of DoFileEvent.
inline constexpr int kStartEventEpoch = 0;
inline constexpr int kListFileEvents = 1;
inline constexpr int kPingEpoch = 2;
inline constexpr int kRemoveEventEpoch = 3;
inline constexpr int kGetInactiveEpochInterval = 4;
inline constexpr int kListEpochs = 5;
inline constexpr int kChangeEventEpoch = 6;

// The interval after which the file system ends an epoch that is not pinged, when the file
// system does not say: 14 days, in seconds.
inline constexpr std::int64_t kDefaultInactiveEpochInterval = 1209600;

// Sends operation `code` about `epoch` (ignored by codes 0, 4 and 5) to the file-event file of
// `volume`. Returns the inner XML of the reply's <fileEventList>; for code 1 the path of a
// local copy of the raw reply. A code outside 0 to 6 sends an empty request envelope.
base::Result<std::string> DoFileEvent(std::string_view op, int code, std::string_view volume, std::string_view epoch);

// The new epoch of a start reply; empty when the reply does not report success.
std::string GetEpochNumber(std::string_view reply);

// The inactivity interval, in seconds, of an interval reply; the default when the reply does
// not report success or holds no decimal integer.
std::int64_t GetInactiveEpoch(std::string_view reply);

// Whether `epoch` is, exactly as written, among the active epochs of a list reply.
bool IsEpochActive(std::string_view reply, std::string_view epoch);

// Why a list reply does not report success (unreadable, or a non-zero result); nil when it does.
// A failed list says nothing about whether an epoch is active.
base::Error EpochListFailure(std::string_view reply);

// The request text for `code`, as sent inside the <wuqRequest> envelope.
std::string FileEventRequest(int code, std::string_view epoch);

}  // namespace manage
