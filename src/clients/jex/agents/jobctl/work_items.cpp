/*
 * Prints the work items the way Go's %v and %+v print structs. StructOut appends "{" when it is
 * built, each field as it is added, and "}" when it is destroyed. QueuedItem holds the field order
 * shared by the file and the queued-job text. Ptr prints a shared_ptr as its address, or "<nil>"
 * when it is empty.
 */
#include "clients/jex/agents/jobctl/work_items.h"

#include "base/gofmt.h"

namespace agents {
namespace {

// Go's %v of a struct: the field values in braces, separated by blanks; %+v names them.
class StructOut {
 public:
  // Fields "a" and 3 print as "{a 3}" under %v and as "{X:a Y:3}" under %+v.
  StructOut(std::string& out, bool plus) : out_(out), plus_(plus) { out_ += '{'; }
  ~StructOut() { out_ += '}'; }
  template <class T>
  StructOut& Field(std::string_view name, const T& v) {
    // Only the first field goes without a leading blank.
    if (!first_) out_ += ' ';
    first_ = false;
    if (plus_) {
      out_ += name;
      out_ += ':';
    }
    // A nested value is printed with the same verb, so an AuxillaryInfo field also names its own
    // fields under %+v.
    out_ += plus_ ? base::Sprintf("%+v", v) : base::Sprintf("%v", v);
    return *this;
  }

 private:
  std::string& out_;
  bool plus_;
  bool first_ = true;
};

template <class T>
std::string Ptr(const std::shared_ptr<T>& p) {
  // An empty pointer prints as Go prints a nil pointer.
  return p ? base::Sprintf("%p", static_cast<const void*>(p.get())) : std::string("<nil>");
}

// The queued form of a job or a file: its fields in their fixed order, the roots of a file last.
void QueuedItem(std::string& out, bool plus, const std::string& vol, const RunKey& run, const std::string& path,
                const policyrules::Policy& pol, const std::string& wg, const std::string& parent,
                const std::string& cur, const std::string& status, const AdditionalInfo& extras,
                const std::string& source_root, const std::string& dest_root) {
  // The StructOut is a temporary, so its closing "}" is appended when this statement ends, after
  // the last field.
  StructOut(out, plus)
      .Field("VolName", vol)
      .Field("TierId", run.TierId)
      .Field("RunId", run.RunId)
      .Field("Instance", run.Instance)
      .Field("Path", path)
      .Field("Pol", pol.MarshalJSON().value_or(""))
      .Field("Wg", wg)
      .Field("ParentDirChan", parent)
      .Field("CurDirChan", cur)
      .Field("RunStatus", status)
      .Field("AuxillaryInfo", extras)
      .Field("Primary", source_root)
      .Field("Secondary", dest_root);
}

}  // namespace

// Each queue is created with room for kDirMsgQueueCapacity messages.
std::shared_ptr<DirMsgQueue> NewDirMsgQueue() { return std::make_shared<DirMsgQueue>(kDirMsgQueueCapacity); }

// The kind prints as its number, so RecallTypeMigrate prints "3"; `plus` has no effect.
void GoFormat(std::string& out, recallType k, bool) { out += std::to_string(static_cast<unsigned>(k)); }

void GoFormat(std::string& out, const AdditionalInfo& a, bool plus) {
  StructOut(out, plus)
      .Field("ShadowVolume", a.ShadowVolume)
      .Field("Primary", a.Primary)
      .Field("Epoch", a.Epoch)
      .Field("IsJobInProgress", a.IsJobInProgress)
      .Field("PolicyType", a.PolicyType);
}

void GoFormat(std::string& out, const FileRequest& f, bool plus) {
  // A FileRequest carries no policy, so its Pol field prints what a default Policy marshals to, or
  // nothing if marshalling fails.
  static const policyrules::Policy kNoPolicy{};
  // The source and destination roots go last, under the names Primary and Secondary.
  QueuedItem(out, plus, f.VolName, f.Run, f.Path, kNoPolicy, Ptr(f.Wg), Ptr(f.ParentDirChan), Ptr(f.CurDirChan),
             Ptr(f.RunStatus), f.AuxillaryInfo, f.SourceRoot, f.DestRoot);
}

void GoFormat(std::string& out, const JobRequest& j, bool plus) {
  // FileQ is a raw pointer, so it is printed with %p directly rather than through Ptr.
  StructOut(out, plus)
      .Field("TierId", j.Run.TierId)
      .Field("RunId", j.Run.RunId)
      .Field("Instance", j.Run.Instance)
      .Field("Path", j.Path)
      .Field("Pol", j.Pol.MarshalJSON().value_or(""))
      .Field("FileQ", base::Sprintf("%p", static_cast<const void*>(j.FileQ)))
      .Field("AuxillaryInfo", j.AuxillaryInfo);
}

void GoFormat(std::string& out, const QueuedJobText& q, bool plus) {
  // A queued job has no counter, queues or status, so those fields print "<nil>"; VolName and both
  // roots print empty.
  const std::string nil = "<nil>";
  QueuedItem(out, plus, "", q.job.Run, q.job.Path, q.job.Pol, nil, nil, nil, nil, q.job.AuxillaryInfo, "", "");
}

void GoFormat(std::string& out, const TTLRequest& t, bool plus) {
  // A named StructOut closes its "}" only when the function returns, after ChunkInfos and Wg have
  // been added.
  StructOut s(out, plus);
  s.Field("FileId", t.FileId).Field("FilePath", t.FilePath).Field("VolumeName", t.VolumeName).Field("Name", t.Name);
  // The chunks print as a Go slice, for example "[{c1 0 h1} {c2 4096 h2}]", with the field names
  // added under %+v.
  std::string chunks = "[";
  for (std::size_t i = 0; i < t.ChunkInfos.size(); ++i) {
    const auto& c = t.ChunkInfos[i];
    if (i > 0) chunks += ' ';
    chunks += plus ? base::Sprintf("{ChunkID:%s Offset:%d Hash:%s}", c.ChunkID, c.Offset, c.Hash)
                   : base::Sprintf("{%s %d %s}", c.ChunkID, c.Offset, c.Hash);
  }
  chunks += ']';
  s.Field("ChunkInfos", chunks).Field("Wg", Ptr(t.Wg));
}

void GoFormat(std::string& out, const DirProcessRequest& d, bool plus) {
  StructOut(out, plus)
      .Field("FileId", d.FileId)
      .Field("ParentDirChan", Ptr(d.ParentDirChan))
      .Field("CurDirChan", Ptr(d.CurDirChan))
      .Field("ChildDirChan", Ptr(d.ChildDirChan))
      .Field("SizeOfDir", d.SizeOfDir);
}

void GoFormat(std::string& out, const RenameFileEFL& r, bool plus) {
  StructOut(out, plus)
      .Field("NewFilePath", r.NewFilePath)
      .Field("OldFilePath", r.OldFilePath)
      .Field("CBVMountPath", r.CBVMountPath)
      .Field("ShadownMountPath", r.ShadownMountPath)
      .Field("Wg", Ptr(r.Wg));
}

}  // namespace agents
