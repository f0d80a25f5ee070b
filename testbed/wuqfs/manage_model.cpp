/*
 * Answers the requests written to the management files from an in-memory model of pools, volumes,
 * epochs, resources and injected failures, all guarded by one mutex. Each public entry point takes
 * mu_, and most first refresh the volume list from the platform with SyncLocked. The request is
 * then parsed with pugixml and checked against the fail/garble table. The entry point then picks
 * the operation by its element names and calls a *Locked helper that builds the reply by string
 * concatenation. Replies are an XML declaration plus a wuqReply or hrlReply envelope whose result
 * carries an errno-style value and a description.
 */
#include "manage_model.h"

#include <pugixml.hpp>

#include <cerrno>
#include <cstring>
#include <sstream>

namespace wuqfs {
namespace {

// Skipped only when it is an exact prefix of the request; any other leading text goes to the XML
// parser as is.
constexpr std::string_view kHeader = "<virtualIO><datastream name=\"command\"/></virtualIO>";
constexpr std::string_view kDefaultPool = "POOL1";
constexpr std::string_view kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// The attributes a volume of this file system supports, in its own order.
constexpr const char* kAttributes[] = {"volumeEncrypted", "readonly",   "salvage",         "compression",
                                       "directoryQuota",  "userQuota",  "flushFiles",      "mfl",
                                       "snapshot",        "backup",     "shredding",       "userTransaction",
                                       "migration",       "volumeADEnabled"};

// Only the description is escaped; the value is an errno-style number such as 2, 5, 17 or 22,
// matching the z-prefixed names in the descriptions.
std::string Result(int value, std::string_view description) {
  return "<result value=\"" + std::to_string(value) + "\"><description>" + XmlEscape(description) +
         "</description></result>";
}

std::string Ok() { return Result(0, "zOK: success"); }

std::string Element(std::string_view name, std::string_view text) {
  return "<" + std::string(name) + ">" + XmlEscape(text) + "</" + std::string(name) + ">";
}

// Parses a request, skipping the header; the first element of the given envelope, or an empty
// node.
pugi::xml_node Envelope(pugi::xml_document& doc, std::string_view request, const char* envelope) {
  // The header and the request element are separate top-level elements, so the header is cut off
  // before parsing.
  if (request.starts_with(kHeader)) request.remove_prefix(kHeader.size());
  // Without parse_eol, pugixml keeps carriage returns in text as written, so script bodies
  // round-trip byte for byte.
  auto flags = pugi::parse_default & ~pugi::parse_eol;
  // A parse failure gives a null node; pugixml's null nodes answer name() with "" and
  // first_child() with another null node, so callers can chain calls without checking.
  if (!doc.load_buffer(request.data(), request.size(), flags)) return {};
  return doc.child(envelope);
}

// Gives "" when the child element is absent, so a missing volumeName or poolName is treated as an
// empty name.
std::string Text(pugi::xml_node n) { return n.child_value(); }

// Splits on any run of whitespace, so extra spaces or tabs between fields in a control line do not
// matter.
std::vector<std::string> SplitFields(std::string_view line) {
  std::vector<std::string> out;
  std::istringstream in{std::string(line)};
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

}  // namespace

std::string XmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// The default pool exists from the start, so volumes found by SyncLocked always have a pool to
// belong to.
ManageModel::ManageModel(Platform platform) : platform_(std::move(platform)) {
  pools_[std::string(kDefaultPool)] = Pool{};
}

// Wall-clock time moved forward by the total of all "advance" commands; epoch timestamps and
// expiry both use it.
std::chrono::system_clock::time_point ManageModel::NowLocked() const {
  return std::chrono::system_clock::now() + advanced_;
}

// Makes volumes_ match the platform's current set: entries for vanished volumes are erased, new
// ones join the default pool with default state and no attributes.
void ManageModel::SyncLocked() {
  auto names = platform_.volumes();
  for (auto it = volumes_.begin(); it != volumes_.end();) {
    it = names.count(it->first) ? std::next(it) : volumes_.erase(it);
  }
  for (const auto& n : names) {
    if (!volumes_.count(n)) volumes_[n].pool = std::string(kDefaultPool);
  }
}

// Shares failures_ with GarbleLocked; one entry per request name means "fail x" and "garble x"
// replace each other. Remaining -1 fails for ever; for "fail listPools 2" the first call drops it
// to 1, the second to 0 and erases the entry, and the third finds nothing and returns false.
bool ManageModel::FailLocked(const std::string& request) {
  auto it = failures_.find(request);
  if (it == failures_.end() || it->second.garble) return false;
  if (it->second.remaining > 0 && --it->second.remaining == 0) failures_.erase(it);
  return true;
}

bool ManageModel::GarbleLocked(const std::string& request) {
  auto it = failures_.find(request);
  if (it == failures_.end() || !it->second.garble) return false;
  if (it->second.remaining > 0 && --it->second.remaining == 0) failures_.erase(it);
  return true;
}

// Returned bare, with no declaration or envelope, so a reader's XML parse of it fails.
constexpr std::string_view kGarbled = "zEIO: request garbled\n";

// Expiry is lazy: it runs only when a FileEvents request reaches this volume. With interval
// 1209600, an epoch pinged at time t moves to used once now - t exceeds 1209600 seconds, for
// instance after "advance 1209601".
void ManageModel::ExpireLocked(Epochs& e) {
  auto now = NowLocked();
  for (auto it = e.active.begin(); it != e.active.end();) {
    if (now - it->second > std::chrono::seconds(interval_)) {
      e.used.insert(it->first);
      it = e.active.erase(it);
    } else {
      ++it;
    }
  }
}

// ---- manage.cmd ----

std::string ManageModel::AnswerManage(std::string_view request) {
  std::lock_guard lock(mu_);
  // Synced before parsing so a volume made by mkdir is answerable at once.
  SyncLocked();
  pugi::xml_document doc;
  pugi::xml_node env = Envelope(doc, request, "wuqRequest");
  pugi::xml_node group = env.first_child();
  pugi::xml_node op = group.first_child();
  std::string body;
  std::string group_name = group.name(), op_name = op.name();
  // Checked before the malformed test, so an unparsable request has empty names and matches only a
  // garble entry keyed "".
  if (GarbleLocked(op_name)) return std::string(kGarbled);
  if (!env) {
    body = Result(22, "zEINVAL: malformed request");
  } else if (FailLocked(op_name)) {
    body = "<" + group_name + "><" + op_name + ">" + Result(5, "zEIO: request failed") + "</" + op_name + "></" +
           group_name + ">";
  } else if (group_name == "volume" && op_name == "getVolumeInfo") {
    body = "<volume>" + VolumeInfoLocked(Text(op.child("volumeName"))) + "</volume>";
  } else if (group_name == "volume" && op_name == "modifyVolumeInfo") {
    std::vector<std::pair<std::string, std::string>> attrs;
    for (auto a : op.child("enabledAttributes").children()) {
      // Each enabled-attribute element carries either enabled="yes|no" or, for shredding, count;
      // enabled wins when both appear.
      attrs.emplace_back(a.name(), a.attribute("enabled") ? a.attribute("enabled").value() : a.attribute("count").value());
    }
    body = "<volume>" + ModifyVolumeLocked(Text(op.child("volumeName")), attrs) + "</volume>";
  } else if (group_name == "volume" && op_name == "addVolume") {
    body = "<volume>" + AddVolumeLocked(Text(op.child("volumeName")), Text(op.child("poolName"))) + "</volume>";
  } else if (group_name == "volume" && op_name == "removeVolume") {
    body = "<volume>" + RemoveVolumeLocked(Text(op.child("volumeName"))) + "</volume>";
  } else if (group_name == "server" && op_name == "listPools") {
    body = "<server>" + ListPoolsLocked() + "</server>";
  } else if (group_name == "pool" && op_name == "getPoolInfo") {
    body = "<pool>" + PoolInfoLocked(Text(op.child("poolName"))) + "</pool>";
  } else {
    body = Result(22, "zEINVAL: unknown request");
  }
  return std::string(kDeclaration) + "<wuqReply>" + body + "</wuqReply>\n";
}

std::string ManageModel::VolumeInfoLocked(const std::string& name) {
  auto it = volumes_.find(name);
  if (it == volumes_.end()) return "<getVolumeInfo>" + Result(2, "zENOENT: no such volume") + "</getVolumeInfo>";
  const Volume& v = it->second;
  std::string out = "<getVolumeInfo><basicInfo>" + Element("volumeName", name) +
                    Element("mountPoint", platform_.mount_point + "/" + name) + Element("device", "wuq:" + name) +
                    Element("poolName", v.pool) + Element("volumeState", v.state) +
                    "</basicInfo><attributeInfo><supportedAttributes>";
  // Every attribute is listed as supported, whatever the volume has enabled.
  for (const char* a : kAttributes) out += "<" + std::string(a) + "/>";
  out += "</supportedAttributes><enabledAttributes>";
  // Walks kAttributes rather than the enabled set so enabled attributes come out in the fixed
  // order; shredding is shown only with a nonzero count.
  for (const char* a : kAttributes) {
    if (std::string_view(a) == "shredding") {
      if (v.shred > 0) out += "<shredding count=\"" + std::to_string(v.shred) + "\"/>";
    } else if (v.enabled.count(a)) {
      out += "<" + std::string(a) + "/>";
    }
  }
  return out + "</enabledAttributes></attributeInfo>" + Result(0, "success") + "</getVolumeInfo>";
}

std::string ManageModel::ModifyVolumeLocked(const std::string& name,
                                            const std::vector<std::pair<std::string, std::string>>& attrs) {
  auto it = volumes_.find(name);
  if (it == volumes_.end()) return "<modifyVolumeInfo>" + Result(2, "zENOENT: no such volume") + "</modifyVolumeInfo>";
  // Every attribute name is checked before any is applied, so one unknown name leaves the volume
  // unchanged.
  for (const auto& [attr, value] : attrs) {
    bool known = false;
    for (const char* a : kAttributes) known = known || attr == a;
    if (!known) return "<modifyVolumeInfo>" + Result(22, "zEINVAL: unknown attribute " + attr) + "</modifyVolumeInfo>";
  }
  for (const auto& [attr, value] : attrs) {
    if (attr == "shredding") {
      // Non-numeric text parses as 0, which stops shredding from appearing in volume information.
      it->second.shred = std::strtoull(value.c_str(), nullptr, 10);
    } else if (value == "yes") {
      it->second.enabled.insert(attr);
    } else {
      it->second.enabled.erase(attr);
    }
  }
  return "<modifyVolumeInfo>" + Result(0, "success") + "</modifyVolumeInfo>";
}

std::string ManageModel::AddVolumeLocked(const std::string& name, const std::string& pool) {
  auto reply = [](const std::string& result) { return "<addVolume>" + result + "</addVolume>"; };
  // Checks run in this order: pool, name, existence, then the platform call, so a bad pool is
  // reported even for a bad name.
  if (!pools_.count(pool)) return reply(Result(2, "zENOENT: no such pool"));
  // The empty test comes first so front() is never called on an empty name.
  if (name.empty() || name.find('/') != std::string::npos || name.front() == '.') {
    return reply(Result(22, "zEINVAL: bad volume name"));
  }
  if (volumes_.count(name)) return reply(Result(17, "zEEXIST: volume exists"));
  // The platform returns -errno; the result carries the positive errno with its strerror text, and
  // the model is left unchanged.
  if (int rc = platform_.add_volume(name); rc != 0) return reply(Result(-rc, std::strerror(-rc)));
  volumes_[name].pool = pool;
  return reply(Ok());
}

std::string ManageModel::RemoveVolumeLocked(const std::string& name) {
  auto reply = [](const std::string& result) { return "<removeVolume>" + result + "</removeVolume>"; };
  if (!volumes_.count(name)) return reply(Result(2, "zENOENT: no such volume"));
  if (int rc = platform_.remove_volume(name); rc != 0) return reply(Result(-rc, std::strerror(-rc)));
  volumes_.erase(name);
  // The volume's epochs go with it, so a volume made again under the same name starts numbering
  // from 1.
  epochs_.erase(name);
  return reply(Ok());
}

// Every pool reports ACTIVE and snapshot; shared pools also carry a shared element.
std::string ManageModel::ListPoolsLocked() {
  std::string out = "<listPools>";
  for (const auto& [name, p] : pools_) {
    out += "<poolSimpleInfo>" + Element("poolName", name) + Element("poolState", "ACTIVE") + "<enabledAttributes>" +
           (p.shared ? "<shared/>" : "") + "<snapshot/></enabledAttributes></poolSimpleInfo>";
  }
  return out + "</listPools>" + Result(0, "success");
}

// Volumes are listed in name order, as volumes_ is a sorted map.
std::string ManageModel::PoolInfoLocked(const std::string& pool) {
  if (!pools_.count(pool)) return "<getPoolInfo>" + Result(2, "zENOENT: no such pool") + "</getPoolInfo>";
  std::string out = "<getPoolInfo>" + Element("poolName", pool) + "<volumeInfo>";
  for (const auto& [name, v] : volumes_) {
    if (v.pool == pool) out += Element("volumeName", name);
  }
  return out + "</volumeInfo>" + Result(0, "success") + "</getPoolInfo>";
}

// ---- FileEvents.xml ----

std::string ManageModel::AnswerFileEvents(const std::string& volume, std::string_view request) {
  std::lock_guard lock(mu_);
  SyncLocked();
  pugi::xml_document doc;
  // Null-node chaining makes any missing envelope, list or operation element end as a null op,
  // caught below.
  pugi::xml_node list = Envelope(doc, request, "wuqRequest").child("fileEventList");
  pugi::xml_node op = list.first_child();
  std::string op_name = op.name();
  auto reply = [&](const std::string& inner) {
    return std::string(kDeclaration) + "<wuqReply><fileEventList><" + op_name + ">" + inner + "</" + op_name +
           "></fileEventList></wuqReply>\n";
  };
  if (!op) return std::string(kDeclaration) + "<wuqReply>" + Result(22, "zEINVAL: no request") + "</wuqReply>\n";
  if (GarbleLocked(op_name)) return std::string(kGarbled);
  // The volume is checked before forced failures, so "fail" entries affect only existing volumes.
  if (!volumes_.count(volume)) return reply(Result(2, "zENOENT: no such volume"));
  if (FailLocked(op_name)) return reply(Result(5, "zEIO: request failed"));
  // Creates the volume's epoch record on first use.
  Epochs& e = epochs_[volume];
  ExpireLocked(e);
  std::string epoch_text = op.attribute("epochNumber").value();
  char* end = nullptr;
  std::uint64_t epoch = std::strtoull(epoch_text.c_str(), &end, 10);
  // The epoch attribute must be entirely digits and currently active; "7x", "" or an expired
  // number all fail.
  bool active = !epoch_text.empty() && *end == '\0' && e.active.count(epoch) != 0;

  if (op_name == "startEventEpoch") {
    // Numbers only increase, so a removed or expired epoch's number is never handed out again.
    std::uint64_t n = e.next++;
    e.active[n] = NowLocked();
    return reply("<newEpoch value=\"" + std::to_string(n) + "\"/>" + Result(0, "success"));
  }
  if (op_name == "getInactiveEpochInterval") {
    return reply("<interval value=\"" + std::to_string(interval_) + "\"/>" + Result(0, "success"));
  }
  if (op_name == "listEpochs") {
    std::string out = "<activeEpochs>";
    for (const auto& [n, t] : e.active) out += "<epoch value=\"" + std::to_string(n) + "\"/>";
    out += "</activeEpochs><usedEpochs>";
    for (auto n : e.used) out += "<epoch value=\"" + std::to_string(n) + "\"/>";
    return reply(out + "</usedEpochs>" + Result(0, "success"));
  }
  // listFileEvents and changeEventEpoch only check that the epoch is active and then report
  // success.
  if (op_name == "pingEpoch" || op_name == "removeEventEpoch" || op_name == "listFileEvents" ||
      op_name == "changeEventEpoch") {
    // An expired epoch answers here as not active even though listEpochs shows it as used.
    if (!active) return reply(Result(2, "zENOENT: epoch not active"));
    if (op_name == "pingEpoch") e.active[epoch] = NowLocked();
    if (op_name == "removeEventEpoch") {
      e.active.erase(epoch);
      e.used.insert(epoch);
    }
    return reply(Result(0, "success"));
  }
  return reply(Result(22, "zEINVAL: unknown request"));
}

// ---- cluster files ----

std::string ManageModel::DefaultScripts(Resource& r, const std::string& name) {
  // The pool name is put straight into the script text, so scripts follow the pool given at
  // creation, not later moves.
  r.load = "#!/bin/bash\n. /opt/tolvar/lib/ncs/load_util.sh\nexit_on_error kbpcon pool activate " + r.pool + "\n";
  r.unload = "#!/bin/bash\n. /opt/tolvar/lib/ncs/unload_util.sh\nignore_error kbpcon pool deactivate " + r.pool + "\n";
  r.monitor = "#!/bin/bash\n. /opt/tolvar/lib/ncs/monitor_util.sh\n";
  // Each of the pool's volumes, in name order, gets the next number counting up from this start.
  int id = 254;
  for (const auto& [vol, v] : volumes_) {
    if (v.pool != r.pool) continue;
    r.load += "exit_on_error kbpcon mount " + vol + "=" + std::to_string(id++) + " /opt=ns=unix\n";
    r.monitor += "exit_on_error kbpcon volume " + vol + "\n";
  }
  r.load += "exit_on_error add_secondary_ipaddress 10.0.0.10\nexit 0\n";
  r.unload += "exit 0\n";
  r.monitor += "exit 0\n";
  // A dn given by the control command is kept; only an empty one is filled in from the resource
  // name.
  if (r.dn.empty()) r.dn = "cn=" + name + ",o=cluster";
  return {};
}

std::string ManageModel::AnswerClusterConfig(std::string_view request) {
  std::lock_guard lock(mu_);
  SyncLocked();
  pugi::xml_document doc;
  pugi::xml_node op = Envelope(doc, request, "hrlRequest").child("clusterConfig").first_child();
  std::string op_name = op.name();
  auto reply = [&](const std::string& inner) {
    return std::string(kDeclaration) + "<hrlReply><clusterConfig><" + op_name + ">" + inner + "</" + op_name +
           "></clusterConfig></hrlReply>\n";
  };
  // No listed operation means the request was malformed or had no clusterConfig element.
  if (!op) return std::string(kDeclaration) + "<hrlReply>" + Result(22, "malformed request") + "</hrlReply>\n";
  if (GarbleLocked(op_name)) return std::string(kGarbled);
  if (FailLocked(op_name)) return reply(Result(5, "request failed"));
  // Only this operation works without a resource name; every other one must name an existing
  // resource.
  if (op_name == "listClusterResources") {
    std::string out;
    for (const auto& [name, r] : resources_) {
      out += "<resourceInfo>" + Element("name", name) + Element("resourceType", r.type) +
             Element("ipAddress", "10.0.0.10") + Element("distinguishedName", r.dn) + Element("poolName", r.pool) +
             "</resourceInfo>";
    }
    return reply(out + Result(0, "success"));
  }
  // An absent name element gives "", which matches no resource name the control commands can make.
  std::string name = Text(op.child("name"));
  auto it = resources_.find(name);
  if (it == resources_.end()) return reply(Result(2, "no such resource"));
  Resource& r = it->second;
  if (op_name == "getResourceInfo") {
    auto script = [](const char* kind, const std::string& text) {
      return "<" + std::string(kind) + "><script>" + XmlEscape(text) + "</script><timeout>60</timeout></" +
             std::string(kind) + ">";
    };
    return reply(Element("name", name) + "<scriptInfo>" + script("loadScript", r.load) +
                 script("unloadScript", r.unload) + script("monitorScript", r.monitor) + "</scriptInfo>" +
                 "<monitorInfo><interval>60</interval></monitorInfo>" + Result(0, "success"));
  }
  if (op_name == "setResourceInfo") {
    pugi::xml_node scripts = op.child("scriptInfo");
    std::string load = scripts.child("loadScript").child("script").child_value();
    std::string monitor = scripts.child("monitorScript").child("script").child_value();
    // Both sizes are checked before either is stored, so an oversized monitor script also blocks a
    // valid load script.
    if (load.size() > 3200 || monitor.size() > 3200) return reply(Result(7, "script too large"));
    // A script element left out keeps the current text; the unload script cannot be set this way.
    if (scripts.child("loadScript")) r.load = load;
    if (scripts.child("monitorScript")) r.monitor = monitor;
    return reply(Result(0, "success"));
  }
  return reply(Result(22, "unknown request"));
}

// Unlike the other Answer functions this does not sync volumes, since the reply lists resources
// only.
std::string ManageModel::AnswerClusterManage(std::string_view request) {
  std::lock_guard lock(mu_);
  pugi::xml_document doc;
  pugi::xml_node op = Envelope(doc, request, "hrlRequest").child("clusterManage").first_child();
  std::string op_name = op.name();
  // Unknown operations are rejected before the garble check, so garbling here affects only
  // listClusterResources.
  if (op_name != "listClusterResources") {
    return std::string(kDeclaration) + "<hrlReply>" + Result(22, "unknown request") + "</hrlReply>\n";
  }
  if (GarbleLocked(op_name)) return std::string(kGarbled);
  std::string out;
  if (FailLocked(op_name)) {
    out = Result(5, "request failed");
  } else {
    for (const auto& [name, r] : resources_) {
      out += "<resourceInfo>" + Element("name", name) + Element("resourceType", r.type) + Element("state", r.state) +
             Element("location", r.location) + Element("incarnation", "1") + Element("revision", "1") +
             Element("upSince", "2026-01-01 00:00:00") + "</resourceInfo>";
    }
    out += Result(0, "success");
  }
  return std::string(kDeclaration) + "<hrlReply><clusterManage><listClusterResources>" + out +
         "</listClusterResources></clusterManage></hrlReply>\n";
}

// ---- control ----

std::string ManageModel::Control(std::string_view commands) {
  // Control lines run in order against the live model, so a later line sees earlier ones, as in
  // "pool P2" then "volume v P2".
  std::lock_guard lock(mu_);
  SyncLocked();
  // Every line is checked and applied on a copy; the model changes only when all are good.
  auto pools = pools_;
  auto volumes = volumes_;
  auto resources = resources_;
  auto failures = failures_;
  auto cluster = cluster_;
  auto interval = interval_;
  auto advanced = advanced_;
  std::istringstream in{std::string(commands)};
  for (std::string line; std::getline(in, line);) {
    // The snapshot covers every member ApplyLine can change; epochs are untouched by commands and
    // so are not restored.
    if (auto err = ApplyLine(line); !err.empty()) {
      pools_ = pools;
      volumes_ = volumes;
      resources_ = resources;
      failures_ = failures;
      cluster_ = cluster;
      interval_ = interval;
      advanced_ = advanced;
      return err;
    }
  }
  return "";
}

// Each command validates its field count and arguments; a line matching no form, including a wrong
// count, gets "bad command".
std::string ManageModel::ApplyLine(std::string_view line) {
  auto f = SplitFields(line);
  if (f.empty()) return "";
  const std::string& cmd = f[0];
  // Rerunning "pool P" without shared on an existing shared pool makes it unshared.
  if (cmd == "pool" && (f.size() == 2 || (f.size() == 3 && f[2] == "shared"))) {
    pools_[f[1]].shared = f.size() == 3;
    return "";
  }
  if (cmd == "volume" && f.size() == 3) {
    if (!volumes_.count(f[1])) return "no volume " + f[1];
    if (!pools_.count(f[2])) return "no pool " + f[2];
    volumes_[f[1]].pool = f[2];
    return "";
  }
  if (cmd == "state" && f.size() == 3) {
    if (!volumes_.count(f[1])) return "no volume " + f[1];
    volumes_[f[1]].state = f[2];
    return "";
  }
  // An existing resource of the same name is replaced whole, with scripts rebuilt from the pool's
  // current volumes.
  if (cmd == "resource" && f.size() >= 3) {
    if (!pools_.count(f[2])) return "no pool " + f[2];
    Resource r;
    r.pool = f[2];
    for (std::size_t i = 3; i < f.size(); ++i) {
      auto eq = f[i].find('=');
      if (eq == std::string::npos) return "bad option " + f[i];
      std::string key = f[i].substr(0, eq), value = f[i].substr(eq + 1);
      if (key == "state") r.state = value;
      else if (key == "location") r.location = value;
      else if (key == "dn") r.dn = value;
      else if (key == "type") r.type = value;
      else return "bad option " + f[i];
    }
    // Called while the pool's volumes are as the earlier lines left them.
    DefaultScripts(r, f[1]);
    resources_[f[1]] = std::move(r);
    cluster_ = true;
    return "";
  }
  if (cmd == "cluster" && f.size() == 2 && (f[1] == "on" || f[1] == "off")) {
    cluster_ = f[1] == "on";
    return "";
  }
  if ((cmd == "fail" || cmd == "garble") && (f.size() == 2 || f.size() == 3)) {
    // No count means -1, failing for ever; strtol turns non-numeric text into 0, which the next
    // line rejects as it does 0 and negatives.
    long count = f.size() == 3 ? std::strtol(f[2].c_str(), nullptr, 10) : -1;
    if (f.size() == 3 && count <= 0) return "bad count " + f[2];
    failures_[f[1]] = Failure{count, cmd == "garble"};
    return "";
  }
  if ((cmd == "interval" || cmd == "advance") && f.size() == 2) {
    char* end = nullptr;
    long long v = std::strtoll(f[1].c_str(), &end, 10);
    // The whole field must be a number of zero or more, so "10s" and "-5" are both refused.
    if (*end != '\0' || v < 0) return "bad seconds " + f[1];
    if (cmd == "interval") interval_ = v;
    else advanced_ += std::chrono::seconds(v);
    return "";
  }
  if (cmd == "clear" && f.size() == 1) {
    failures_.clear();
    return "";
  }
  return "bad command: " + std::string(line);
}

// Prints one line per pool, volume, resource and failure, in the same words as the control
// commands, then the cluster flag and interval; a failure for ever prints -1, and epochs and the
// clock advance are left out.
std::string ManageModel::Describe() {
  std::lock_guard lock(mu_);
  SyncLocked();
  std::string out;
  for (const auto& [name, p] : pools_) {
    out += "pool " + name + (p.shared ? " shared" : "") + "\n";
  }
  for (const auto& [name, v] : volumes_) out += "volume " + name + " " + v.pool + " " + v.state + "\n";
  for (const auto& [name, r] : resources_) {
    out += "resource " + name + " " + r.pool + " state=" + r.state + " location=" + r.location + " dn=" + r.dn + "\n";
  }
  for (const auto& [name, f] : failures_) {
    out += (f.garble ? "garble " : "fail ") + name + " " + std::to_string(f.remaining) + "\n";
  }
  out += "cluster " + std::string(cluster_ ? "on" : "off") + "\ninterval " + std::to_string(interval_) + "\n";
  return out;
}

// Only reads the flag, without syncing volumes.
bool ManageModel::Cluster() {
  std::lock_guard lock(mu_);
  return cluster_;
}

}  // namespace wuqfs
