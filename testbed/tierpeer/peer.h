// tierpeer/peer.h: stand-ins for the file-sharing server's request socket ("@/tmp/.kbpserv")
// and the CIFS server's tier-event socket ("@/tmp/.kbp2cifs"), as the agent relies on them.
//
//   auto kbp = tierpeer::Peer::Start("@/tmp/.kbpserv.test");
//   (*kbp)->SetScript({{tierpeer::Step::kErr, 3}});     // the next request gets Err = 3
//   ... the agent sends ...
//   std::vector<std::string> got = (*kbp)->Messages();  // every request, byte for byte
//
// One request and one reply per connection. A request is a 12-byte head whose u32 at offset 8
// counts the bytes that follow (both servers' headers have that field there), then those
// bytes. The script gives the answer of each connection in turn, the last step repeating
// (no script: success):
//   ok        a 12-byte reply {0xFEDCBA98, 12, Err 0}
//   err N     the same with Err N
//   short N   the first N bytes of the success reply
//   close     no reply: the connection is closed once the request is read
//   silent    no reply, and the connection is kept open until the client closes it (or the
//             stand-in is destroyed); connections that come meanwhile wait in the queue
//   refuse    nothing listens on the name (connections are refused) while this step is current
// With a record folder, each request is also written there as 0001.bin, 0002.bin ..., and
// the script is read from its file "script" (one step per line) whenever that file changes.
// Test-bed code; serves on a thread of its own until destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"

namespace tierpeer {

struct Step {
  enum Kind { kOk, kErr, kShort, kClose, kRefuse, kSilent };
  Kind kind = kOk;
  int n = 0;
  bool operator==(const Step&) const = default;
};

// "ok", "err 3", "short 8", "close", "refuse", "silent", one per line; blank lines are skipped.
base::Result<std::vector<Step>> ParseScript(std::string_view text);

class Peer {
 public:
  static base::Result<std::unique_ptr<Peer>> Start(std::string name, std::string record_dir = "");
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Replaces the script; the next connection takes its first step.
  void SetScript(std::vector<Step> steps);
  // Waits (in real time, at most `limit`) until the stand-in listens on its name, or no
  // longer does (after a "refuse" step became current); false when the limit passed first.
  bool AwaitListening(bool listening, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  std::vector<std::string> Messages() const;
  void ClearMessages();
  const std::string& Name() const { return name_; }

 private:
  Peer(std::string name, std::string record_dir) : name_(std::move(name)), record_dir_(std::move(record_dir)) {}
  void Serve();
  base::Error Listen();
  void Handle(int fd, const Step& step);
  void WaitForHangUp(int fd) const;
  Step Current();
  void ReloadScriptFile();

  const std::string name_;
  const std::string record_dir_;
  int listener_ = -1;
  std::atomic<bool> listening_{false};  // listener_ is open (it is the serving thread's own)
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Step> script_;
  std::size_t next_ = 0;
  std::vector<std::string> messages_;
  std::string script_file_text_;
  std::size_t recorded_ = 0;
};

}  // namespace tierpeer
