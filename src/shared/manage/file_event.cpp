/*
 * Builds file-event requests for a volume, sends them to the volume's FileEvents.xml and reads the
 * replies. DoFileEvent wraps the text from FileEventRequest in <wuqRequest>. For the listing code
 * it copies the raw reply to a local file; for every other code it goes through doCmdRequest
 * without a header and unwraps <wuqReply> and then <fileEventList>. GetEpochNumber,
 * GetInactiveEpoch and EpochListFailure read a reply strictly and require a zero <result> through
 * SuccessfulReply, while IsEpochActive only looks at the listed active epochs.
 */
#include "shared/manage/file_event.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>

#include "base/system_path.h"
#include "shared/manage/exchange.h"
#include "shared/manage/request.h"
#include "shared/manage/xml_reader.h"
#include "shared/qlog/qlog.h"

namespace manage {
namespace {

qlog::LogFields Fields(std::string_view op) { return qlog::LogFields{.Component = kComponent, .Operation = op}; }

std::string WithEpoch(std::string_view operation, std::string_view epoch) {
  // The epoch is escaped, so a quote in it cannot end the attribute: `1"` becomes `1&#34;`.
  return "<fileEventList><" + std::string(operation) + " epochNumber=\"" + xml::EscapeText(epoch) +
         "\"/></fileEventList>";
}

// An integer as Go's decoding of a number reads it: surrounding blanks allowed, an optional
// sign, decimal digits; an empty text is 0. Nothing for any other text.
std::optional<std::int64_t> ParseInt(std::string_view text, bool trim) {
  if (trim) {
    auto first = text.find_first_not_of(" \t\n\r\v\f");
    // With trimming, a text of only blanks, or an empty one, reads as 0.
    if (first == std::string_view::npos) return 0;
    // The length runs from the first to the last non-blank: for "  42 " first is 2 and last is 3,
    // so the text becomes "42".
    text = text.substr(first, text.find_last_not_of(" \t\n\r\v\f") + 1 - first);
  }
  // Without trimming an empty text is not a number, so an empty interval attribute falls back to
  // the default.
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
    // Rejects a lone sign and a doubled one such as "+-5".
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  }
  std::uint64_t magnitude = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
  // The negative side allows one more: "-9223372036854775808" has magnitude 2^63, passes, and
  // becomes INT64_MIN; the same digits without a sign fail.
  if (magnitude > kMax + (negative ? 1 : 0)) return std::nullopt;
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

// The reply element `name` with a successful <result> (an absent result reads as 0).
base::Result<xml::Element> SuccessfulReply(std::string_view reply, std::string_view name) {
  auto e = xml::ReadElement(reply, name, xml::Mode::kStrict);
  if (!e) return e;
  std::int64_t value = 0;
  // A <result> without a value attribute reads as an empty text, which trimming turns into 0, so
  // it counts as success.
  if (const auto* result = e->Child("result")) {
    const auto parsed = ParseInt(result->Attr("value").value_or(""), true);
    if (!parsed) return base::Fail("result value is not a number");
    value = *parsed;
  }
  if (value != 0) return base::Fail("result value is not 0");
  return e;
}

// Code 1: the raw reply copied into "/etc/opt/tolvar/kivagent/<volume>.xml".
base::Result<std::string> CopyFileEventList(const std::string& path, std::string_view request,
                                            std::string_view volume) {
  auto in = internal::OpenWriteRewind(path, request, "Error writing request to file");
  if (!in) return base::Fail(in.error());
  // A fixed per-volume file, relocated under the path root; O_TRUNC below drops any longer earlier
  // content.
  std::string local = base::SystemPath("/etc/opt/tolvar/kivagent/" + std::string(volume) + ".xml");
  internal::Fd out(::open(local.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (out.get() < 0) {
    auto err = base::Error::FromErrno(errno, "open", local);
    qlog::Errorf("write file %s failed, error = %s", local, err);
    return base::Fail(err);
  }
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(in->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto err = base::Error::FromErrno(errno, "read", path);
      qlog::Errorf("read file %s failed, error = %s", path, err);
      return base::Fail(err);
    }
    // End of the reply: the result is the local path, not the reply text.
    if (n == 0) return local;
    // Writes can be partial, so each chunk is written until all n bytes are out; an interrupted
    // write is retried.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out.get(), buf + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        auto err = base::Error::FromErrno(errno, "write", local);
        qlog::Errorf("write to file %s failed, error = %s", local, err);
        return base::Fail(err);
      }
      done += w;
    }
  }
}

}  // namespace

std::string FileEventRequest(int code, std::string_view epoch) {
  switch (code) {
    case kStartEventEpoch: return "<fileEventList><startEventEpoch/></fileEventList>";
    case kListFileEvents: return WithEpoch("listFileEvents", epoch);
    case kPingEpoch: return WithEpoch("pingEpoch", epoch);
    case kRemoveEventEpoch: return WithEpoch("removeEventEpoch", epoch);
    case kGetInactiveEpochInterval: return "<fileEventList><getInactiveEpochInterval/></fileEventList>";
    case kListEpochs: return "<fileEventList><listEpochs/></fileEventList>";
    case kChangeEventEpoch: return WithEpoch("changeEventEpoch", epoch);
    default: return "";
  }
}

base::Result<std::string> DoFileEvent(std::string_view op, int code, std::string_view volume, std::string_view epoch) {
  std::string path = "/_admin/Manage_WUQ/Volume/" + std::string(volume) + "/FileEvents.xml";
  Fields("LISTVOL").Infof("Sending request to file %s", path);
  std::string request = "<wuqRequest>" + FileEventRequest(code, epoch) + "</wuqRequest>";
  Fields("LISTVOL").Infof("Sending request %s", request);
  // The listing reply is copied unread; it is neither unwrapped nor checked as XML.
  if (code == kListFileEvents) return CopyFileEventList(base::SystemPath(path), request, volume);

  auto reply = doCmdRequest(path, op, request, "");
  if (!reply) return reply;
  auto wuq = UnwrapReply(*reply, "wuqReply");
  if (!wuq) {
    Fields(op).Errorf("Error decoding wuq reply, err: %s, data: %s", wuq.error(), *reply);
    return wuq;
  }
  // The second unwrap takes the <fileEventList> inside <wuqReply>; its failure is logged with the
  // whole raw reply.
  auto list = UnwrapReply(*wuq, "fileEventList");
  if (!list) Fields(op).Errorf("Error decoding wuq reply, err: %s, data: %s", list.error(), *reply);
  return list;
}

std::string GetEpochNumber(std::string_view reply) {
  auto e = SuccessfulReply(reply, "startEventEpoch");
  if (!e) return "";
  const auto* epoch = e->Child("newEpoch");
  // A <newEpoch> without a value gives an empty epoch, the same as a failure.
  return epoch ? std::string(epoch->Attr("value").value_or("")) : "";
}

std::int64_t GetInactiveEpoch(std::string_view reply) {
  auto e = SuccessfulReply(reply, "getInactiveEpochInterval");
  if (!e) return kDefaultInactiveEpochInterval;
  const auto* interval = e->Child("interval");
  // Parsed without trimming, so " 60" falls back to the default while "-5" is kept.
  const auto seconds = interval ? ParseInt(interval->Attr("value").value_or(""), false) : std::nullopt;
  return seconds.value_or(kDefaultInactiveEpochInterval);
}

base::Error EpochListFailure(std::string_view reply) {
  auto e = SuccessfulReply(reply, "listEpochs");
  return e ? base::Error() : e.error();
}

bool IsEpochActive(std::string_view reply, std::string_view epoch) {
  // The <result> is not checked: a list with a non-zero result still answers from its active
  // epochs.
  auto e = xml::ReadElement(reply, "listEpochs", xml::Mode::kStrict);
  if (!e) return false;
  for (const auto& active : e->children) {
    if (active.name != "activeEpochs") continue;
    for (const auto& ep : active.children) {
      // Compared as text, so "07" does not match "7"; an epoch element without a value never
      // matches.
      if (ep.name == "epoch" && ep.Attr("value") == epoch) return true;
    }
  }
  return false;
}

}  // namespace manage
