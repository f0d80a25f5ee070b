/*
 * Serves the file-sharing server's event socket. Start binds an abstract unix socket and runs
 * Serve on a thread of its own. Serve accepts one connection at a time, keeps only root peers and
 * hands each one to ReadAndProcessEvent, which reads one header and name, acts on them through the
 * KbpEventSink and replies. Stop shuts the listening socket down to wake the blocked accept, joins
 * the thread and only then closes the descriptor.
 */
#include "clients/jex/agents/process/ipcserv_kbp.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/error.h"
#include "base/rpc/conn.h"
#include "clients/jex/agents/platform/volevent.h"
#include "clients/jex/agents/process/rpcclients.h"
#include "shared/qlog/qlog.h"

namespace agents {
namespace {

// Decodes the same way whatever the host byte order is: the bytes 98 BA DC FE give 0xFEDCBA98.
std::uint32_t LittleEndian32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Reads exactly n bytes: an error when the read fails, kUnexpectedEOF when the peer ends first.
base::Error ReadFull(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<char*>(buf);
  // Loops over short reads and retries on EINTR. An n of 0 returns success without reading, so a
  // zero-length name is read without error.
  while (n > 0) {
    const ssize_t got = ::read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return base::Error::FromErrno(errno, "read");
    if (got == 0) return base::Error::UnexpectedEOF();
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return {};
}

// The abstract address of "@name".
socklen_t AbstractAddress(const std::string& name, sockaddr_un& addr) {
  // The memset leaves sun_path[0] zero, and that leading zero byte is what makes the name
  // abstract; the name is copied after it with no terminating zero.
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string bare = name.starts_with('@') ? name.substr(1) : name;
  const std::size_t n = std::min(bare.size(), sizeof addr.sun_path - 1);
  std::memcpy(addr.sun_path + 1, bare.data(), n);
  // The length counts only the bytes used, so "@/tmp/.kbp2agent" takes 1 + 15 bytes of sun_path.
  // Longer names are cut to fit.
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

// Removes the socket file a server bound under `name` (relative to the working directory) left
// behind. Anything else of that name (a file, a folder, a link) is not the server's and stays.
base::Error RemoveSocketLeftover(const std::string& name) {
  struct stat st{};
  // lstat looks at a link itself rather than following it, so a link of that name is never
  // unlinked through.
  if (::lstat(name.c_str(), &st) != 0) return base::Error::FromErrno(errno, "remove", name);
  if (!S_ISSOCK(st.st_mode)) return base::Error::New("remove " + name + ": not a socket, left as it is");
  if (::unlink(name.c_str()) != 0) return base::Error::FromErrno(errno, "remove", name);
  return {};
}

}  // namespace

void ReadAndProcessEvent(int fd, const KbpEventSink& sink) {
  unsigned char head[12];
  // Any read failure or early end drops the connection without a reply.
  if (ReadFull(fd, head, sizeof head)) {
    qlog::Errorf("Failure in reading incoming data on /tmp/.kbp2agent.\n");
    return;
  }
  // The fields in wire order are magic, type and length.
  const inputHdr hdr{LittleEndian32(head), LittleEndian32(head + 4), LittleEndian32(head + 8)};
  if (hdr.EvMagic != KBP_2_AGENT_MAGIC) {
    qlog::Errorf("Unexpected format of data received on /tmp/.kbp2agent. Expecting : %X, KBP_2_AGENT_MAGIC, Received : %X\n",
                 KBP_2_AGENT_MAGIC, hdr.EvMagic);
    return;
  }
  // The cap keeps the allocation below to at most 256 bytes, whatever length the peer sends.
  if (hdr.EvDataLen > kMaxEvDataLen) {
    qlog::Errorf("Length field too long in input IPC data. Rejecting event.\n");
    return;
  }
  std::string name(hdr.EvDataLen, '\0');
  if (ReadFull(fd, name.data(), name.size())) {
    qlog::Errorf("Failure in reading incoming data on /tmp/.kbp2agent.\n");
    return;
  }

  qlog::Infof("Resource/volume name = %s\n", name);
  // Type values are 1 resource online, 2 resource offline, 3 volume online and 4 volume offline.
  // Any other type is ignored but still gets the reply.
  switch (hdr.EvType) {
    case 1:
      qlog::Infof("Received online event for cluster resource : %s\n", name);
      (void)NotifyScannerOnPoolStateChange(sink.scanner, name, true);
      // register_resource may be empty; an online resource is then only passed to the scanner.
      // Notice and registration errors are dropped here.
      if (sink.register_resource) (void)sink.register_resource(name);
      break;
    case 2:
      qlog::Infof("Received offline event for cluster resource : %s\n", name);
      break;
    case 3:
      qlog::Infof("Received online event for volume : %s\n", name);
      // The volume state is recorded before the scanner is told, so it holds even when the scanner
      // cannot be reached.
      if (sink.volumes) sink.volumes->Set(name, kVolumeOnline);
      (void)NotifyScannerOnVolumeStateChange(sink.scanner, name, true);
      break;
    case 4:
      qlog::Infof("Received offline event for volume : %s\n", name);
      if (sink.volumes) sink.volumes->Set(name, kVolumeOffline);
      (void)NotifyScannerOnVolumeStateChange(sink.scanner, name, false);
      break;
    default:
      break;
  }

  // The reply is the magic in little-endian byte order followed by a zero word. It is sent only
  // after the event has been acted on, and a write failure is only logged.
  static constexpr char kReply[8] = {'\x98', '\xBA', '\xDC', '\xFE', 0, 0, 0, 0};
  if (rpc::WriteAll(fd, std::string_view(kReply, sizeof kReply))) {
    qlog::Errorf("Failure in writing response to unix domain socket : /tmp/.kbp2agent.\n");
  }
}

base::Error KbpEventServer::Start(const std::string& socket_name) {
  name_ = socket_name;
  if (base::Error err = RemoveSocketLeftover(socket_name))
    qlog::Errorf("Initial removal of unix socket .kbp2agent failed - error : %s\n", err);
  const int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr;
  const socklen_t len = AbstractAddress(socket_name, addr);
  // If socket, bind or listen fails, the descriptor is closed and the error returned; no thread
  // starts, so Stop then does nothing.
  if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(lfd, SOMAXCONN) != 0) {
    base::Error err = base::Error::FromErrno(errno, "listen unix", socket_name);
    qlog::Errorf("Listen on unix socket .kbp2agent failed - error : %s\n", err);
    if (lfd >= 0) ::close(lfd);
    return err;
  }
  listen_fd_ = lfd;
  // listen_fd_ is set before the thread starts, because Serve reads it.
  thread_ = std::thread([this] { Serve(); });
  return {};
}

void KbpEventServer::Stop() {
  // A server that was never started, failed to start or was already stopped has no joinable
  // thread, so a second Stop or the destructor after Stop does nothing.
  if (!thread_.joinable()) return;
  // Wakes the accept; the loop then sees the socket shut down and ends.
  ::shutdown(listen_fd_, SHUT_RDWR);
  // The descriptor is closed only after the join, so Serve can no longer be using it.
  thread_.join();
  ::close(listen_fd_);
  listen_fd_ = -1;
}

void KbpEventServer::Serve() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINVAL) return;  // shut down by Stop
      qlog::Errorf("Failed to accept connection for .kbp2agent - error : %s, ignoring incoming connection\n",
                   base::Error::FromErrno(errno, "accept unix", name_));
      // Any accept error other than EINVAL is logged, and the loop goes on accepting.
      continue;
    }
    ucred cred{};
    socklen_t clen = sizeof cred;
    // A failed SO_PEERCRED query is treated the same as a non-root peer.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &clen) != 0 || cred.uid != 0) {
      qlog::Errorf("Peer is not ROOT, closing incoming connection. Peer uid = %d, gid = %d\n",
                   static_cast<std::int64_t>(cred.uid), static_cast<std::int64_t>(cred.gid));
      ::close(fd);
      continue;
    }
    // The event is handled inline on this thread, so the next accept waits until this event,
    // including its scanner calls, is done.
    ReadAndProcessEvent(fd, sink_);
    ::close(fd);
  }
}

}  // namespace agents
