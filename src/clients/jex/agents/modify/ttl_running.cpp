/*
 * Builds the key under which a move-on-modify file is known in the running set, and removes a
 * finished request's entries with it. BareVolume cuts the volume down to its last element,
 * TTLRunningKey lowercases that and appends the path, and the removal rebuilds the same key from
 * the request, so it matches what was added.
 */
#include "clients/jex/agents/modify/ttl_running.h"

#include "clients/jex/agents/jobctl/agent_env.h"

namespace agents {
namespace {

// Blanks are trimmed before trailing slashes, and slashes before taking the last element: "
// /mnt/VOL1/ " gives "VOL1", where without the slash step it would give an empty name.
std::string_view BareVolume(std::string_view volume) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!volume.empty() && blank(volume.front())) volume.remove_prefix(1);
  while (!volume.empty() && blank(volume.back())) volume.remove_suffix(1);
  while (!volume.empty() && volume.back() == '/') volume.remove_suffix(1);
  if (const auto slash = volume.rfind('/'); slash != std::string_view::npos) volume.remove_prefix(slash + 1);
  return volume;
}

}  // namespace

std::string TTLRunningKey(std::string_view volume, const std::vector<std::string>& file_path, std::string_view name) {
  std::string key;
  // Only ASCII A to Z are folded.
  for (const char c : BareVolume(volume)) key += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  key += ':';
  for (const std::string& part : file_path) {
    // Skipping empty components makes {"", "a"} and {"a"} the same key.
    if (part.empty()) continue;
    key += part;
    key += '/';
  }
  key += name;
  return key;
}

void RemoveTTLRunningForThisFile(AgentEnv& env, const TTLRequest& item) {
  env.queues.ttl_running.Remove(item.FileId, TTLRunningKey(item.VolumeName, item.FilePath, item.Name));
}

}  // namespace agents
