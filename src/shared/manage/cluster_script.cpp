/*
 * Reads, edits and stores the load, unload and monitor scripts of a cluster resource through
 * DoVFSRequest. A read sends the getResourceInfo request and takes each script's inner XML as it
 * stands. The edit helpers rework those raw texts line by line. A store size-checks all three
 * scripts, sends only load and monitor, and accepts only a result value of "0". The two Update
 * functions run read, edit and store in that order under a per-resource mutex and stop at the
 * first error.
 */
#include "shared/manage/cluster_script.h"

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "shared/manage/request.h"
#include "shared/manage/xml_reader.h"
#include "shared/qlog/qlog.h"

namespace manage {
namespace {

// Both prefixes are matched against whole lines as read, so leading blanks or different spacing
// keep a line from matching.
constexpr std::string_view kMountPrefix = "exit_on_error kbpcon mount ";
constexpr std::string_view kCheckPrefix = "exit_on_error kbpcon volume ";
// Appended to a commented-out mount line; the remove edit restores only lines that carry it, which
// tells this code's own edits apart from lines commented out by anyone else.
constexpr std::string_view kPairedMark = " # KIV Paired shadow";

qlog::LogFields Fields() { return qlog::LogFields{.Component = kComponent, .Operation = "LISTVOL"}; }

// The lines of a script: a line ends at a line feed, and a carriage return right before the
// line feed goes with it; a last line without a line feed is still a line.
std::vector<std::string_view> SplitLines(std::string_view script) {
  // For example, "a\r\nb" gives {"a", "b"} and "a\n" gives {"a"}, because the loop stops once
  // nothing is left and a final line feed adds no empty line; a "\r" with no line feed after it
  // stays in the line.
  std::vector<std::string_view> lines;
  while (!script.empty()) {
    auto lf = script.find('\n');
    std::string_view line = script.substr(0, lf);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    script.remove_prefix(lf + 1);
  }
  return lines;
}

std::string JoinLines(const std::vector<std::string>& lines) {
  // Every line gets a line feed, the last one too, so the result always ends with one; an empty
  // vector gives an empty string.
  std::string out;
  for (const auto& l : lines) {
    out += l;
    out += '\n';
  }
  return out;
}

// The trailing '=' keeps volume "VOL1" from matching a line that mounts "VOL1X=255 ...".
std::string MountLine(std::string_view volume) { return std::string(kMountPrefix) + std::string(volume) + "="; }

// The lock that serialises the script edits of one resource. Process-wide: a resource's scripts
// are one record of the cluster, whichever caller edits them.
std::mutex& ResourceLock(std::string_view resource) {
  // mu guards only the map; the caller locks the per-resource mutex after mu is released.
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> locks;
  std::lock_guard guard(mu);
  auto it = locks.find(resource);
  // Entries are never removed and each mutex sits behind its own unique_ptr, so the returned
  // reference stays valid for the whole run. std::mutex is not recursive, so an update must not
  // start another update of the same resource while holding this lock.
  if (it == locks.end()) it = locks.emplace(std::string(resource), std::make_unique<std::mutex>()).first;
  return *it->second;
}

std::string RawScript(const xml::Element& root, std::string_view which) {
  const auto* script = root.Find({"clusterConfig", "getResourceInfo", "scriptInfo", which, "script"});
  // inner is taken as it stands, entities included ("&amp;" stays "&amp;"), so a store can send it
  // back unchanged; a missing path gives an empty script.
  return script ? std::string(script->inner) : std::string();
}

}  // namespace

std::string GetResourceInfoRequest(std::string_view resource) {
  // Only the resource name is escaped here.
  return "<hrlRequest><clusterConfig><getResourceInfo><typeOfInfo><scriptInfo/><monitorInfo/><policyInfo/>"
         "<preferredNodeInfo/><protocolInfo/></typeOfInfo><name>" +
         xml::EscapeText(resource) + "</name></getResourceInfo></clusterConfig></hrlRequest>";
}

std::string SetResourceInfoRequest(std::string_view resource, std::string_view load, std::string_view monitor) {
  std::string out = "<hrlRequest><clusterConfig><setResourceInfo><name>" + xml::EscapeText(resource) +
                    "</name><scriptInfo><loadScript><script>";
  // The scripts go in unescaped because they were read as raw inner XML; the unload script is not
  // part of the request.
  out += load;
  out += "</script></loadScript><monitorScript><script>";
  out += monitor;
  out += "</script></monitorScript></scriptInfo></setResourceInfo></clusterConfig></hrlRequest>";
  return out;
}

base::Result<ResourceScripts> GetResourceScript(std::string_view resource) {
  auto reply = DoVFSRequest("LISTVOL", GetResourceInfoRequest(resource));
  if (!reply) {
    // Logged at debug level only; the request's error is returned unchanged.
    Fields().Debugf("Failed to get resource script for resource: %s, err: %s", resource, reply.error());
    return base::Fail(reply.error());
  }
  return ReadResourceScripts(*reply);
}

base::Result<ResourceScripts> ReadResourceScripts(std::string_view reply) {
  // Any root element name is accepted, and the scripts are found by their path below it.
  auto root = xml::ReadFirstElement(reply, xml::Mode::kStrict);
  if (!root) {
    // The whole reply text goes into the log line.
    Fields().Errorf("Error unmarshalling for resource load script, err: %s, data: %s", root.error(), reply);
    return base::Fail(root.error());
  }
  return ResourceScripts{RawScript(*root, "loadScript"), RawScript(*root, "unloadScript"),
                         RawScript(*root, "monitorScript")};
}

base::Error SetResourceScript(std::string_view resource, std::string_view load, std::string_view unload,
                              std::string_view monitor) {
  // The checks run in the order load, unload, monitor, and the first script over the limit decides
  // the log line. A script of exactly kMaxResourceScriptSize bytes passes, and after a failed
  // check no request is sent.
  if (load.size() > kMaxResourceScriptSize) {
    Fields().Errorf("Could not update load script as it's size is bigger than allowed, resource: %s, length: %d",
                    resource, load.size());
    return base::Error::New("Error updating cluster script");
  }
  if (unload.size() > kMaxResourceScriptSize) {
    Fields().Errorf("Could not update unload script as it's size is bigger than allowed, resource: %s, length: %d",
                    resource, unload.size());
    return base::Error::New("Error updating cluster script");
  }
  if (monitor.size() > kMaxResourceScriptSize) {
    Fields().Errorf("Could not update monitor script as it's size is bigger than allowed, resource: %s, length: %d",
                    resource, monitor.size());
    return base::Error::New("Error updating cluster script");
  }
  auto reply = DoVFSRequest("LISTVOL", SetResourceInfoRequest(resource, load, monitor));
  if (!reply) {
    Fields().Debugf("Failed to update resource script for resource: %s, err: %s", resource, reply.error());
    return reply.error();
  }
  return ReadSetResourceInfo(resource, *reply);
}

base::Error ReadSetResourceInfo(std::string_view resource, std::string_view reply) {
  // The root must be hrlReply; any other root fails with the reader's error.
  auto root = xml::ReadElement(reply, "hrlReply", xml::Mode::kStrict);
  if (!root) {
    Fields().Errorf("Error unmarshalling for resource load script, err: %s, data: %s", root.error(), reply);
    return root.error();
  }
  std::string value, description;
  if (const auto* result = root->Find({"clusterConfig", "setResourceInfo", "result"})) {
    value = std::string(result->Attr("value").value_or(""));
    if (const auto* d = result->Child("description")) description = d->text;
  }
  // Only exactly "0" means success. A missing result element or value attribute leaves value
  // empty, and that counts as a refusal.
  if (value != "0") {
    Fields().Errorf("Error occurred updating cluster resource(%s) script, hrl-error: %s: %s", resource, value,
                    description);
    return base::Error::New("Error updating cluster resource script");
  }
  return {};
}

base::Result<std::string> ModifyLoadScriptForCreateTier(std::string_view load, std::string_view primary,
                                                        std::string_view secondary) {
  const std::string primary_line = MountLine(primary);
  const std::string secondary_line = MountLine(secondary);
  bool primary_found = false, secondary_found = false;
  std::vector<std::string> out;
  for (auto line : SplitLines(load)) {
    // The primary is tested first, so when primary equals secondary every matching line counts as
    // the primary and the secondary is reported missing.
    if (line.starts_with(primary_line)) {
      primary_found = true;
      out.emplace_back(line);
    } else if (line.starts_with(secondary_line)) {
      secondary_found = true;
      // Every line for the secondary is commented out, not just the first. A line that is already
      // commented starts with '#' and matches nothing, so a second create fails with the secondary
      // missing.
      out.push_back("#" + std::string(line) + std::string(kPairedMark));
    } else {
      out.emplace_back(line);
    }
  }
  // The primary is reported before the secondary, so an empty script gives the primary error.
  if (!primary_found) return base::Fail("Primary volume not found in cluster load script");
  if (!secondary_found) return base::Fail("Secondary volume not found in cluster load script");
  return JoinLines(out);
}

base::Result<std::string> ModifyMonitorScriptForCreateTier(std::string_view monitor, std::string_view secondary) {
  const std::string check_line = std::string(kCheckPrefix) + std::string(secondary);
  bool found = false;
  std::vector<std::string> out;
  for (auto line : SplitLines(monitor)) {
    // Matching is whole-line equality: trailing blanks or extra words after the volume name
    // prevent a match.
    if (line == check_line) {
      found = true;
      out.push_back("#" + std::string(line));
    } else {
      out.emplace_back(line);
    }
  }
  if (!found) return base::Fail("Secondary volume not found in cluster monitor script");
  return JoinLines(out);
}

base::Result<std::string> ModifyLoadScriptForRemoveTier(std::string_view load, std::string_view primary,
                                                        std::string_view secondary) {
  const std::string primary_line = MountLine(primary);
  const std::string commented = "#" + MountLine(secondary);
  bool primary_found = false;
  std::vector<std::string> out;
  for (auto line : SplitLines(load)) {
    // The primary only has to be present; its line is kept unchanged.
    if (line.starts_with(primary_line)) primary_found = true;
    if (line.starts_with(commented) && line.ends_with(kPairedMark) &&
        line.size() >= commented.size() + kPairedMark.size()) {
      line.remove_prefix(1);
      line.remove_suffix(kPairedMark.size());
    }
    out.emplace_back(line);
  }
  if (!primary_found) return base::Fail("Primary volume not found in cluster load script");
  // Even when nothing was restored, the text passes through JoinLines, so CR LF endings become LF
  // and a final line feed is added.
  return JoinLines(out);
}

std::string ModifyMonitorScriptForRemoveTier(std::string_view monitor, std::string_view secondary) {
  const std::string commented = "#" + std::string(kCheckPrefix) + std::string(secondary);
  bool changed = false;
  std::vector<std::string> out;
  for (auto line : SplitLines(monitor)) {
    if (line == commented) {
      line.remove_prefix(1);
      changed = true;
    }
    out.emplace_back(line);
  }
  // With no restored line the script comes back byte for byte; only a real edit normalises the
  // line endings.
  return changed ? JoinLines(out) : std::string(monitor);
}

base::Error UpdateClusterScriptForCreateTier(std::string_view resource, std::string_view primary,
                                             std::string_view secondary) {
  // Held across read, edit and store, so two edits of one resource in this process cannot
  // overwrite each other's result.
  std::lock_guard guard(ResourceLock(resource));
  auto scripts = GetResourceScript(resource);
  if (!scripts) return scripts.error();
  auto load = ModifyLoadScriptForCreateTier(scripts->Load, primary, secondary);
  if (!load) return load.error();
  // Runs only after the load edit succeeded; a failure in either edit returns before anything is
  // sent.
  auto monitor = ModifyMonitorScriptForCreateTier(scripts->Monitor, secondary);
  if (!monitor) return monitor.error();
  // The unload script is passed only for the size check. The edited load script can grow past the
  // limit once the mark is added, and then the store refuses it.
  if (auto err = SetResourceScript(resource, *load, scripts->Unload, *monitor)) return err;
  Fields().Debugf("Successfully updated resource scrit for add tier, resource: %s, tier: %s-%s", resource, primary,
                  secondary);
  return {};
}

base::Error UpdateClusterScriptForRemoveTier(std::string_view resource, std::string_view primary,
                                             std::string_view secondary) {
  std::lock_guard guard(ResourceLock(resource));
  auto scripts = GetResourceScript(resource);
  if (!scripts) return scripts.error();
  auto load = ModifyLoadScriptForRemoveTier(scripts->Load, primary, secondary);
  if (!load) return load.error();
  // This edit cannot fail, so only the load edit and the store can end the operation early.
  std::string monitor = ModifyMonitorScriptForRemoveTier(scripts->Monitor, secondary);
  if (auto err = SetResourceScript(resource, *load, scripts->Unload, monitor)) return err;
  Fields().Debugf("Successfully updated resource scrit for remove tier, resource: %s, tier: %s-%s", resource, primary,
                  secondary);
  return {};
}

}  // namespace manage
