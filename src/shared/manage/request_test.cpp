// The exchange runs here against ordinary files: what was written is read back from offset 0,
// so the reply shows the exact bytes of the request. Replies of a real management file are
// covered by the tests against the volume file system stand-in (tests/manage).
#include "shared/manage/request.h"

#include <sys/resource.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shared/lmqerr/lmqerr.h"
#include "shared/manage/manage_testing.h"

namespace manage {
namespace {

using ::testing::HasSubstr;
using testing::LogCapture;
using testing::TempRoot;

// Reading the file back from offset 0 shows the header followed directly by the request body, with
// nothing between them.
TEST(RequestTest, HeaderIsWrittenJustBeforeTheRequestInOneWrite) {
  TempRoot root;
  // The command file must already exist; an empty one is enough.
  root.Write("/some/file.cmd", "");
  auto reply = doCmdRequest("/some/file.cmd", "LISTVOL", "<x/>", kVirtualIOHeader);
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(*reply, "<virtualIO><datastream name=\"command\"/></virtualIO><x/>");
  // The header length is fixed at 51 bytes.
  EXPECT_EQ(kVirtualIOHeader.size(), 51u);
}

TEST(RequestTest, VfsRequestIsSentRawToClusterConfigAndItsReplyReturnedUnparsed) {
  TempRoot root;
  root.Write(kClusterConfigPath, "");
  // The request text is written as given: the bare '&' is neither escaped nor checked, and the
  // reply comes back without any XML reading.
  auto reply = DoVFSRequest("LISTVOL", "<hrlRequest>not parsed &</hrlRequest>");
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(*reply, std::string(kVirtualIOHeader) + "<hrlRequest>not parsed &</hrlRequest>");
}

TEST(RequestTest, RepliesAreReadWholeWhateverTheirSize) {
  // Sizes around multiples of 4096 and zero check that a reply of any length comes back complete.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4095}, std::size_t{4096},
                           std::size_t{4097}, std::size_t{3 * 4096 + 17}}) {
    SCOPED_TRACE(size);
    TempRoot root;
    std::string content(size, 'r');
    // A letter every 97 bytes makes the content position-dependent, so a lost or repeated piece of
    // the reply would change the bytes.
    for (std::size_t i = 0; i < size; i += 97) content[i] = static_cast<char>('a' + i % 26);
    root.Write("/f", content);
    // With an empty header and request nothing is written, so the reply is exactly the file's
    // existing content.
    auto reply = doCmdRequest("/f", "LISTVOL", "", "");
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, content);
  }
}

// DoWUQRequest targets kManageCmdPath, which this root never writes.
TEST(RequestTest, MissingFileIsNotCreatedAndTheOpenErrorIsLogged) {
  TempRoot root;
  LogCapture log;
  auto reply = DoWUQRequest("LISTVOL", "<server><listPools/><noSnapshot/></server>");
  ASSERT_FALSE(reply);
  std::string path = root.Path(kManageCmdPath);
  // The error carries the full path and the system's open message.
  EXPECT_EQ(reply.error().Text(), "open " + path + ": no such file or directory");
  // The open does not create the file.
  EXPECT_FALSE(root.Exists(kManageCmdPath));
  // The open error is logged once more, with the path and at error level.
  EXPECT_TRUE(log.Has("Open file " + path + " failed, error = open " + path + ": no such file or directory", "error"))
      << log.All();
}

// The RLIMIT_FSIZE limit makes the file system accept only part of the write.
TEST(RequestTest, ShortWriteIsAnInternalErrorRecordNotTheSystemError) {
  // A file-size limit makes the file system take only part of the write.
  TempRoot root;
  root.Write(kClusterConfigPath, "");
  root.Write("/f", "");
  // The lambda runs inside an EXPECT_EXIT child, so the file-size limit and the ignored signal
  // never reach the test process.
  auto run = [](bool vfs) {
    // 10 bytes is shorter than the 51-byte header alone, so every write here is cut short.
    rlimit limit{10, 10};
    ::signal(SIGXFSZ, SIG_IGN);
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // Ignoring SIGXFSZ makes the oversized write return a short count instead of killing the
    // process.
    auto reply = vfs ? DoVFSRequest("LISTVOL", "<hrlRequest/>") : doCmdRequest("/f", "LISTVOL", "<x/>", kVirtualIOHeader);
    // The exit codes 10, 11 and 12 tell which check failed, since EXPECT_EXIT sees only the code.
    if (reply) std::_Exit(10);
    const auto* rec = reply.error().As<lmqerr::ErrorT>();
    // The failure must be an lmqerr record with ErrInternalError, not the system's write error.
    if (rec == nullptr || rec->Code() != lmqerr::ErrInternalError) std::_Exit(11);
    std::_Exit(rec->Message() == (vfs ? "Error writing request to VFS file" : "Error writing request to file") ? 0 : 12);
  };
  EXPECT_EXIT(run(false), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(run(true), ::testing::ExitedWithCode(0), "");
}

TEST(RequestTest, WuqRequestIsEnvelopedLoggedAndItsReplyUnwrapped) {
  TempRoot root;
  LogCapture log;
  root.Write(kManageCmdPath, "");
  // An ordinary file answers with the request itself, which is not a <wuqReply>.
  auto reply = DoWUQRequest("INIT", "<a>&amp;</a>");
  ASSERT_FALSE(reply);
  // "&amp;" stays as written: the body is wrapped in <wuqRequest>, not escaped a second time.
  const std::string sent = std::string(kVirtualIOHeader) + "<wuqRequest><a>&amp;</a></wuqRequest>";
  EXPECT_EQ(root.Read(kManageCmdPath), sent);
  // The info log shows the enveloped request without the header.
  EXPECT_TRUE(log.Has("Sending request <wuqRequest><a>&amp;</a></wuqRequest>", "info")) << log.All();
  // The decode error log includes the whole reply, header included.
  EXPECT_TRUE(log.Has("Error decoding wuq reply, err: expected element type <wuqReply> but have <virtualIO>, data: " +
                          sent,
                      "error"))
      << log.All();
}

TEST(RequestTest, HrlRequestIsEnvelopedWithoutASendingLine) {
  TempRoot root;
  LogCapture log;
  root.Write(kClusterManagePath, "");
  auto reply = DoHRLRequest(kClusterManagePath, "LISTVOL", "<clusterManage><listClusterResources/></clusterManage>");
  ASSERT_FALSE(reply);
  const std::string sent = std::string(kVirtualIOHeader) +
                           "<hrlRequest><clusterManage><listClusterResources/></clusterManage></hrlRequest>";
  EXPECT_EQ(root.Read(kClusterManagePath), sent);
  // Unlike the WUQ path, no "Sending request" line is logged for HRL requests.
  EXPECT_THAT(log.All(), ::testing::Not(HasSubstr("Sending request")));
  EXPECT_TRUE(log.Has("Error decoding hrl reply, err: expected element type <hrlReply> but have <virtualIO>, data: " +
                      sent))
      << log.All();
}

TEST(RequestTest, VolumeRequestGoesInsideTheWuqEnvelope) {
  TempRoot root;
  root.Write(kManageCmdPath, "");
  // The volume request is nested as <volume> inside <wuqRequest>, and the echoed reply makes the
  // call fail.
  ASSERT_FALSE(DoVolumeRequest("INIT", "<getVolumeInfo/>"));
  EXPECT_EQ(root.Read(kManageCmdPath),
            std::string(kVirtualIOHeader) + "<wuqRequest><volume><getVolumeInfo/></volume></wuqRequest>");
}

TEST(RequestTest, UnwrapHandsOnTheRawInnerXml) {
  // The XML declaration and the trailing newline around the root are skipped.
  auto inner = UnwrapReply("<?xml version=\"1.0\"?>\n<wuqReply><volume>a &amp; b<x y=z/></volume></wuqReply>\n",
                           "wuqReply");
  ASSERT_TRUE(inner) << inner.error().Text();
  // The inner XML is returned raw: &amp; is not decoded, and the unquoted attribute y=z is
  // accepted and kept byte for byte.
  EXPECT_EQ(*inner, "<volume>a &amp; b<x y=z/></volume>");
  auto volume = UnwrapReply(*inner, "volume");
  ASSERT_TRUE(volume);
  EXPECT_EQ(*volume, "a &amp; b<x y=z/>");
  auto empty = UnwrapReply("", "wuqReply");
  ASSERT_FALSE(empty);
  // Empty input fails with the plain "EOF" error rather than a syntax error.
  EXPECT_EQ(empty.error().Text(), "EOF");
}

}  // namespace
}  // namespace manage
