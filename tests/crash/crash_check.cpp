// crash_check: the checks of one step of the crash rounds (tests/crash/crash_test.sh), in one
// process, since a loaded machine makes every command of a shell loop costly.
//
//   crash_check WHEN PRIMARY SECONDARY MODEL STATE CHUNK
//
// MODEL holds "names" (one relative path a line) and, for the file on line i (from 0),
// "<i>.bin" (its newest bytes) and "<i>.meta" ("<mode octal> <uid> <gid> <mtime s.ns>"); while
// "<i>.away" exists the file may be neither on the primary nor a stub (its stub was taken
// away for a repair to make again), but what is there is checked as always.
// STATE is lmqsim's /control/state JSON; CHUNK the agent's chunk size in bytes. WHEN is
// "kill" (a stub may stand beside its primary), "step" (the same, but such a stub must be
// valid too: a kill never leaves a stub's name holding less than a whole stub), "run" or
// "recalled" (no stub may be left, nor a temporary ".download" file, nor a temporary stub
// ".<file id>.kivstub" on the secondary).
//
// Each file must be whole on the primary (bytes, mode, owner, group, modification time) or be
// a valid stub: same size, mode, owner and group, the migrated bit, a .cbvsig naming a file
// that lmqsim holds committed with a journal entry, whose chunks are the md5s of the newest
// bytes' slices.
// Prints one line per problem and "checked N files"; exits 1 when there was a problem.
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;

int problems = 0;

template <typename... A>
void Problem(const char* format, A... args) {
  std::printf("  LOST/WRONG: ");
  std::printf(format, args...);
  std::printf("\n");
  ++problems;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// lmqsim keeps a chunk's md5 as padded standard base64.
std::string Md5Base64(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_md5(), nullptr);
  unsigned char text[64];
  const int len = EVP_EncodeBlock(text, digest, static_cast<int>(n));
  return {reinterpret_cast<char*>(text), static_cast<std::size_t>(len)};
}

std::string UuidText(const unsigned char* b) {
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}

std::uint64_t Le64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

struct Meta {
  unsigned mode = 0, uid = 0, gid = 0;
  std::string mtime;
};

Meta MetaOf(const struct stat& st) {
  char mtime[48];
  std::snprintf(mtime, sizeof mtime, "%lld.%09ld", static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec);
  return {st.st_mode & 07777u, st.st_uid, st.st_gid, mtime};
}

Meta ReadMeta(const std::string& path) {
  std::istringstream in(ReadAll(path));
  Meta m;
  in >> std::oct >> m.mode >> std::dec >> m.uid >> m.gid >> m.mtime;
  return m;
}

std::string Show(const Meta& m, bool with_time) {
  char out[96];
  std::snprintf(out, sizeof out, "mode %o owner %u:%u", m.mode, m.uid, m.gid);
  return with_time ? out + (" mtime " + m.mtime) : out;
}

// The chunk md5s (by offset) of each file lmqsim holds committed with a journal entry.
std::map<std::string, std::vector<std::string>> ServerFiles(const nlohmann::json& state) {
  std::map<std::string, std::string> md5;
  for (const auto& c : state["chunks"]) md5[c["chunkid"]] = c["md5"];
  std::map<std::string, bool> journal;
  for (const auto& e : state["journal"])
    if (e["isfile"].get<bool>()) journal[e["fileid"]] = true;
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& f : state["files"]) {
    if (!f["esDone"].get<bool>() || !journal.contains(f["fileid"])) continue;
    std::map<std::int64_t, std::string> by_offset;
    for (const auto& e : f["entries"]) {
      const auto it = md5.find(e["chunkid"]);
      by_offset[e["offset"].get<std::int64_t>()] = it == md5.end() ? "missing" : it->second;
    }
    auto& list = out[f["fileid"]];
    for (auto& [offset, sum] : by_offset) list.push_back(sum);
  }
  return out;
}

void CheckStub(const std::string& name, const std::string& stub, const struct stat& st, const std::string& bytes,
               const Meta& want, std::uint64_t chunk, const std::map<std::string, std::vector<std::string>>& server) {
  if (static_cast<std::uint64_t>(st.st_size) != bytes.size())
    return Problem("%s: stub of %lld bytes, the file has %zu", name.c_str(), static_cast<long long>(st.st_size), bytes.size());
  const Meta got = MetaOf(st);
  if (Show(got, false) != Show(want, false))
    Problem("%s: stub has %s, the file %s", name.c_str(), Show(got, false).c_str(), Show(want, false).c_str());
  unsigned char kbpstat[336];
  if (::getxattr(stub.c_str(), "velmark.kbpstat", kbpstat, sizeof kbpstat) < 24 || !(Le64(kbpstat + 16) & 0x400000))
    Problem("%s: stub without the migrated bit", name.c_str());
  unsigned char sig[132 + 16 * 50];
  const ssize_t n = ::getxattr(stub.c_str(), ".cbvsig", sig, sizeof sig);
  if (n < 132) return Problem("%s: stub without a .cbvsig", name.c_str());
  const std::string id = UuidText(sig);
  if (Le64(sig + 96) != chunk || Le64(sig + 104) != bytes.size())
    Problem("%s: .cbvsig says %llu bytes in chunks of %llu", name.c_str(), static_cast<unsigned long long>(Le64(sig + 104)),
            static_cast<unsigned long long>(Le64(sig + 96)));
  const auto it = server.find(id);
  if (it == server.end()) return Problem("%s: stub names file %s, which lmqsim does not hold", name.c_str(), id.c_str());
  std::vector<std::string> want_sums;
  for (std::size_t at = 0; at < bytes.size(); at += chunk)
    want_sums.push_back(Md5Base64(std::string_view(bytes).substr(at, chunk)));
  if (it->second != want_sums)
    Problem("%s: lmqsim's chunks of %s (%zu) are not the file's newest bytes (%zu chunks)", name.c_str(), id.c_str(),
            it->second.size(), want_sums.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: crash_check WHEN PRIMARY SECONDARY MODEL STATE CHUNK\n");
    return 2;
  }
  const std::string when = argv[1], primary = argv[2], secondary = argv[3], model = argv[4];
  const std::uint64_t chunk = std::stoull(argv[6]);
  const auto server = ServerFiles(nlohmann::json::parse(ReadAll(argv[5])));
  std::istringstream names(ReadAll(model + "/names"));
  int i = 0;
  for (std::string name; std::getline(names, name); ++i) {
    const std::string p = primary + "/" + name, s = secondary + "/" + name;
    const std::string bytes = ReadAll(model + "/" + std::to_string(i) + ".bin");
    const Meta want = ReadMeta(model + "/" + std::to_string(i) + ".meta");
    struct stat ps {}, ss {};
    const bool has_primary = ::lstat(p.c_str(), &ps) == 0, has_stub = ::lstat(s.c_str(), &ss) == 0;
    if (has_primary) {
      if (ReadAll(p) != bytes) Problem("%s: the primary's bytes are not the newest (%s)", name.c_str(), when.c_str());
      if (Show(MetaOf(ps), true) != Show(want, true))
        Problem("%s: the primary has %s, want %s (%s)", name.c_str(), Show(MetaOf(ps), true).c_str(),
                Show(want, true).c_str(), when.c_str());
      if (has_stub && when == "step") CheckStub(name, s, ss, bytes, want, chunk, server);
      if (has_stub && when != "kill" && when != "step")
        Problem("%s: a stub stands beside the primary (%s)", name.c_str(), when.c_str());
    } else if (has_stub) {
      if (when == "recalled") Problem("%s: still a stub after a recall of everything", name.c_str());
      CheckStub(name, s, ss, bytes, want, chunk, server);
    } else if (!fs::exists(model + "/" + std::to_string(i) + ".away")) {
      Problem("%s: neither on the primary nor a stub (%s)", name.c_str(), when.c_str());
    }
  }
  if (when == "recalled") {
    // A recall cut short leaves its temporary file to the next recall of that file; a whole
    // recall of everything leaves none.
    for (const auto& e : fs::recursive_directory_iterator(primary, fs::directory_options::skip_permission_denied)) {
      if (e.path().filename().string().ends_with(".download"))
        Problem("temporary file left after a recall: %s", e.path().c_str());
    }
    // A stub left unfinished under its temporary name is removed by the recall that meets it.
    for (const auto& e : fs::recursive_directory_iterator(secondary, fs::directory_options::skip_permission_denied)) {
      const std::string n = e.path().filename().string();
      if (n.size() == 1 + 36 + 8 && n.starts_with('.') && n.ends_with(".kivstub"))
        Problem("temporary stub left after a recall: %s", e.path().c_str());
    }
  }
  std::printf("checked %d files\n", i);
  return problems ? 1 : 0;
}
