/*
 * Builds the XML request texts for reading and changing a volume's attributes and for adding and
 * removing volumes, sends them through DoVolumeRequest or DoWUQRequest, and reads the replies. Two
 * tables of member pointers (kBeforeShred and kAfterShred) drive both directions:
 * ModifyVolumeInfoRequest walks them in order to write the selected attributes, and ReadVolumeInfo
 * walks them to set each boolean from the reply's enabledAttributes. Each public call builds a
 * request, sends it, and hands the inner reply to the matching Read function. Those functions log
 * and return their own errors, so they can be tested on fixed strings without any file.
 */
#include "shared/manage/volume.h"

#include "shared/manage/request.h"
#include "shared/manage/xml_reader.h"
#include "shared/qlog/qlog.h"

namespace manage {
namespace {

// One attribute of the volume record, with its element name in requests and replies.
struct AttributeField {
  // Element name used both when writing <name enabled=.../> and when looking the attribute up in a
  // reply's enabledAttributes.
  std::string_view element;
  // Member pointer into VolumeAttributes. AppendAttribute also compares it by identity to single
  // out Readonly and Migration.
  bool VolumeAttributes::*value;
  // Member pointer into VolumeAttributeMask. ModifyVolumeInfoRequest reads it to decide whether
  // this attribute is written at all.
  bool VolumeAttributeMask::*selected;
};

// The boolean attributes in request order; ShredCount sits between Backup and
// UserTransaction, and Readonly is never sent.
constexpr AttributeField kBeforeShred[] = {
    {"volumeEncrypted", &VolumeAttributes::VolumeEncrypted, &VolumeAttributeMask::VolumeEncrypted},
    {"readonly", &VolumeAttributes::Readonly, &VolumeAttributeMask::Readonly},
    {"salvage", &VolumeAttributes::Salvage, &VolumeAttributeMask::Salvage},
    {"compression", &VolumeAttributes::Compression, &VolumeAttributeMask::Compression},
    {"directoryQuota", &VolumeAttributes::DirectoryQuota, &VolumeAttributeMask::DirectoryQuota},
    {"userQuota", &VolumeAttributes::UserQuota, &VolumeAttributeMask::UserQuota},
    {"flushFiles", &VolumeAttributes::FlushFiles, &VolumeAttributeMask::FlushFiles},
    {"mfl", &VolumeAttributes::Mfl, &VolumeAttributeMask::Mfl},
    {"snapshot", &VolumeAttributes::Snapshot, &VolumeAttributeMask::Snapshot},
    {"backup", &VolumeAttributes::Backup, &VolumeAttributeMask::Backup},
};
// Written after the <shredding> element. Keeping this split table, rather than one list, is what
// puts shredding in its place in the request.
constexpr AttributeField kAfterShred[] = {
    {"userTransaction", &VolumeAttributes::UserTransaction, &VolumeAttributeMask::UserTransaction},
    {"migration", &VolumeAttributes::Migration, &VolumeAttributeMask::Migration},
    {"volumeADEnabled", &VolumeAttributes::VolumeAdEnabled, &VolumeAttributeMask::VolumeAdEnabled},
};

// Readonly returns before anything is written, even when the mask selects it. Migration is always
// written as yes. For example, a.Migration == false with Migration selected still gives <migration
// enabled="yes"/>.
void AppendAttribute(std::string& out, const AttributeField& f, const VolumeAttributes& a) {
  if (f.value == &VolumeAttributes::Readonly) return;
  bool enabled = a.*f.value || f.value == &VolumeAttributes::Migration;
  out += '<';
  out += f.element;
  out += enabled ? " enabled=\"yes\"/>" : " enabled=\"no\"/>";
}

// Log fields carrying kComponent and the given operation name.
qlog::LogFields Fields(std::string_view op) { return qlog::LogFields{.Component = kComponent, .Operation = op}; }

// present tells a missing <result> apart from one whose value attribute is empty. Both leave value
// as "".
struct Result {
  std::string value;
  std::string description;
  bool present = false;
};

// Takes the last <result> direct child, because Element::Child searches from the end. A missing
// value attribute or description leaves the string empty.
Result ReadResult(const xml::Element& parent) {
  Result r;
  if (const auto* e = parent.Child("result")) {
    r.present = true;
    r.value = std::string(e->Attr("value").value_or(""));
    if (const auto* d = e->Child("description")) r.description = d->text;
  }
  return r;
}

// Plain, case-sensitive substring test, so "ZOK" does not count as "zOK".
bool Contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

}  // namespace

// The volume name is escaped, so for example A&<B> is sent as A&amp;&lt;B&gt;.
std::string GetVolumeInfoRequest(std::string_view volume) {
  return "<getVolumeInfo type=\"all\"><volumeName>" + xml::EscapeText(volume) + "</volumeName></getVolumeInfo>";
}

std::string ModifyVolumeInfoRequest(std::string_view volume, const VolumeAttributes& attributes,
                                    const VolumeAttributeMask& mask) {
  std::string out = "<modifyVolumeInfo><volumeName>" + xml::EscapeText(volume) + "</volumeName><enabledAttributes>";
  for (const auto& f : kBeforeShred) {
    // Unselected attributes are left out entirely rather than sent as "no".
    if (mask.*f.selected) AppendAttribute(out, f, attributes);
  }
  // ShredCount is sent as a count attribute, in decimal, and only when selected.
  if (mask.ShredCount) out += "<shredding count=\"" + std::to_string(attributes.ShredCount) + "\"/>";
  for (const auto& f : kAfterShred) {
    if (mask.*f.selected) AppendAttribute(out, f, attributes);
  }
  out += "</enabledAttributes></modifyVolumeInfo>";
  return out;
}

std::string AddVolumeRequest(std::string_view pool, std::string_view volume) {
  // Both names are escaped. The ydq, context and pool-name elements are always sent empty.
  return "<volume><addVolume state=\"mounted\"><volumeName>" + xml::EscapeText(volume) + "</volumeName><poolName>" +
         xml::EscapeText(pool) +
         "</poolName><ydqName></ydqName><context></context><ydqPoolName></ydqPoolName><updateVLDB/></addVolume>"
         "</volume>";
}

std::string RemoveVolumeRequest(std::string_view volume) {
  return "<volume><removeVolume><volumeName>" + xml::EscapeText(volume) +
         "</volumeName><context/><updateVLDB/></removeVolume></volume>";
}

base::Result<VolumeInfo> ReadVolumeInfo(std::string_view op, std::string_view volume, std::string_view inner) {
  // Strict mode: an unquoted attribute, a bare attribute or an unknown entity in the reply fails
  // the decode.
  auto reply = xml::ReadElement(inner, "getVolumeInfo", xml::Mode::kStrict);
  if (!reply) {
    Fields(op).Errorf("Error decoding get volume information reply, err: %s, data: %s", reply.error(), inner);
    return base::Fail(reply.error());
  }
  Result result = ReadResult(*reply);
  // Exact string comparison. "00", " 0", a nonzero code and a reply with no <result> all fail. A
  // missing <result> logs an empty result value.
  if (!result.present || result.value != "0") {
    constexpr std::string_view kText = "Error occurred fetching volume information";
    Fields("LISTVOL").Errorf("%s, volume: %s, result: %s - %s", kText, volume, result.value, result.description);
    return base::Fail(std::string(kText));
  }
  VolumeInfo info;
  // A missing poolName or volumeState leaves that field empty rather than failing.
  if (const auto* e = reply->Find({"basicInfo", "poolName"})) info.PoolName = e->text;
  if (const auto* e = reply->Find({"basicInfo", "volumeState"})) info.State = e->text;
  if (const auto* enabled = reply->Find({"attributeInfo", "enabledAttributes"})) {
    // An attribute counts as enabled when its element is present, whatever its enabled attribute
    // or content. ShredCount is never read and stays 0, and Readonly is read here even though it
    // is never sent.
    for (const auto& f : kBeforeShred) info.Attributes.*f.value = enabled->Child(f.element) != nullptr;
    for (const auto& f : kAfterShred) info.Attributes.*f.value = enabled->Child(f.element) != nullptr;
  }
  return info;
}

base::Result<VolumeInfo> GetVolumeInfo(std::string_view op, std::string_view volume) {
  // The request is sent under the operation name "INIT" whatever op is; op is only used in the
  // decode log.
  auto inner = DoVolumeRequest("INIT", GetVolumeInfoRequest(volume));
  if (!inner) return base::Fail(inner.error());
  return ReadVolumeInfo(op, volume, *inner);
}

base::Error ReadModifyVolumeInfo(std::string_view op, std::string_view volume, std::string_view request,
                                 std::string_view inner) {
  auto reply = xml::ReadElement(inner, "modifyVolumeInfo", xml::Mode::kStrict);
  if (!reply) {
    Fields(op).Errorf("Error decoding get volume information reply, err: %s, data: %s", reply.error(), inner);
    return reply.error();
  }
  Result result = ReadResult(*reply);
  if (!result.present || result.value != "0") {
    // The error text carries the whole request sent, so the caller sees which attributes were
    // asked for.
    std::string text = "Error occurred modify volume information: request : " + std::string(request);
    Fields("LISTVOL").Errorf("%s, volume: %s, result: %s - %s", text, volume, result.value, result.description);
    return base::Error::New(std::move(text));
  }
  // An empty error means success.
  return {};
}

base::Error SetVolumeInfo(std::string_view op, std::string_view volume, const VolumeAttributes& attributes,
                          const VolumeAttributeMask& mask) {
  std::string request = ModifyVolumeInfoRequest(volume, attributes, mask);
  auto inner = DoVolumeRequest("INIT", request);
  if (!inner) return inner.error();
  return ReadModifyVolumeInfo(op, volume, request, *inner);
}

base::Error ReadAddVolume(std::string_view inner) {
  // Both words must appear somewhere in the inner reply, in any order and in any element. No XML
  // is parsed here.
  if (Contains(inner, "zOK") && Contains(inner, "success")) return {};
  auto err = base::Error::New("Did not receive zOK for adding new volume");
  Fields("LISTVOL").Errorf("WUQ reply doesn't contain success for create tier request, reply: %s and error %s", inner,
                           err);
  return err;
}

base::Error ReadRemoveVolume(std::string_view inner) {
  if (Contains(inner, "zOK") && Contains(inner, "success")) return {};
  Fields("LISTVOL").Errorf("WUQ reply doesn't contain success for remove tier request, reply: %s", inner);
  return base::Error::New("Did not get zOK for removing volume");
}

base::Error AddVolume(std::string_view pool, std::string_view volume) {
  // A send or unwrap failure is logged and returned as is, before the word test runs.
  auto inner = DoWUQRequest("LISTVOL", AddVolumeRequest(pool, volume));
  if (!inner) {
    Fields("LISTVOL").Errorf("Failed to create volume: %s in pool: %s with error %v", volume, pool, inner.error());
    return inner.error();
  }
  return ReadAddVolume(*inner);
}

base::Error RemoveVolume(std::string_view volume) {
  auto inner = DoWUQRequest("LISTVOL", RemoveVolumeRequest(volume));
  if (!inner) {
    Fields("LISTVOL").Errorf("Failed to remove volume: %s", volume);
    return inner.error();
  }
  return ReadRemoveVolume(*inner);
}

}  // namespace manage
