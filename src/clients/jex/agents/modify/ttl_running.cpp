#include "clients/jex/agents/modify/ttl_running.h"

#include <mutex>
#include <unordered_map>

namespace agents {
namespace {

struct TTLRunningSetT {
  std::mutex mu;
  std::unordered_map<std::string, bool> by_id;
  std::unordered_map<std::string, bool> by_file;
};

TTLRunningSetT& TTLRunningSet() {
  static TTLRunningSetT set;
  return set;
}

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
  for (const char c : BareVolume(volume)) key += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  key += ':';
  for (const std::string& part : file_path) {
    if (part.empty()) continue;
    key += part;
    key += '/';
  }
  key += name;
  return key;
}

bool IsTTLRunningForThisFile(const std::string& file_id, const std::string& key) {
  auto& set = TTLRunningSet();
  std::lock_guard lock(set.mu);
  return set.by_id.contains(file_id) || set.by_file.contains(key);
}

bool AddTTLRunningForThisFile(const std::string& file_id, const std::string& key) {
  auto& set = TTLRunningSet();
  std::lock_guard lock(set.mu);
  if (set.by_id.contains(file_id) || set.by_file.contains(key)) return false;
  set.by_id[file_id] = true;
  set.by_file[key] = true;
  return true;
}

void RemoveTTLRunningForThisFile(const std::string& file_id, const std::string& key) {
  auto& set = TTLRunningSet();
  std::lock_guard lock(set.mu);
  set.by_id.erase(file_id);
  set.by_file.erase(key);
}

void RemoveTTLRunningForThisFile(const TTLRequest& item) {
  RemoveTTLRunningForThisFile(item.FileId, TTLRunningKey(item.VolumeName, item.FilePath, item.Name));
}

}  // namespace agents
