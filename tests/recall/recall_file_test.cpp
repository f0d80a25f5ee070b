// Recall of one file against wuqfs and lmqsim: byte-identical data, the stub's properties,
// the server's deletes, and every way the server or the volume can let a recall down.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "clients/jex/agents/platform/volfmt.h"
#include "clients/jex/agents/recall/recall_folders.h"
#include "clients/jex/agents/recall/recalldispatcher.h"
#include "clients/jex/agents/recall/recallworker.h"
#include "tests/recall/recall_env.h"

namespace {

using recalltest::Env;
using recalltest::StubSpec;

class RecallFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = Env::Start();
    agents::InitRecallDispatcher(agents::CurrentEnv().recall_pools);
  }
  void TearDown() override { agents::StopRecallDispatcher(agents::CurrentEnv().recall_pools); }

  bool Exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
  }
  std::string Recall(const std::string& rel, const std::string& stub) {
    return agents::RecallStatusText(agents::RecallFile(agents::CurrentEnv(), env_->P(rel), stub, 42, env_->PrimaryRoot()));
  }

  // Recalls `rel` on a thread of its own while the operation that `hold` (a wuqfs hold rule
  // with gate "g") picks waits: `meanwhile` runs then, and the operation goes on after it. The
  // recall's outcome.
  std::string RecallAround(const std::string& rel, const std::string& stub, const std::string& hold,
                           const std::function<void()>& meanwhile) {
    env_->Control("hold " + hold + " g");
    std::atomic<bool> done{false};
    std::string status;
    std::thread recall([&] {
      status = Recall(rel, stub);
      done = true;
    });
    bool held = false;
    while (!held && !done) {
      held = env_->Fs().ControlState().value_or("").find("held g\n") != std::string::npos;
      if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(held) << "the recall never reached " << hold;
    if (held) meanwhile();
    env_->Control("open g");
    recall.join();
    env_->Control("clear");
    return status;
  }
  // The path below the mount that the controls name for the primary file `rel` (or the stub).
  static std::string Primary(const std::string& rel) { return std::string("/") + recalltest::kPrimary + "/" + rel; }
  static std::string Secondary(const std::string& rel) { return std::string("/") + recalltest::kSecondary + "/" + rel; }
  // Writes `content` at the primary's `rel` past the mount, as another program on the volume
  // does: the mount's own folder lock, which the held rename keeps, is not in its way. The
  // file takes the name in one rename.
  void WriteBehindTheMount(const std::string& rel, const std::string& content) {
    const std::string at = env_->Fs().Backing() + "/" + recalltest::kPrimary + "/" + rel;
    { std::ofstream(at + ".other", std::ios::binary) << content; }
    ASSERT_EQ(::rename((at + ".other").c_str(), at.c_str()), 0);
  }

  std::unique_ptr<Env> env_;
};

// A file that takes the destination's name while the recall renames its file there is kept:
// it is newer than the stub, so the stub and the server's copy go and the recalled data with
// them, as for any newer file found there.
TEST_F(RecallFileTest, FileAppearingAtTheDestinationDuringTheRenameIsKept) {
  const std::string data = recalltest::RandomBytes(3000, 31);
  auto stub = env_->MakeStub("race.bin", data, {});
  const std::string status = RecallAround("race.bin", stub.path, "rename " + Primary("race.bin.download"),
                                          [&] { WriteBehindTheMount("race.bin", "written during the rename"); });
  EXPECT_EQ(status, "");
  EXPECT_EQ(recalltest::Slurp(env_->P("race.bin")), "written during the rename");
  EXPECT_FALSE(Exists(env_->P("race.bin.download")));
  EXPECT_FALSE(Exists(stub.path));
}

// The final move destroys nothing it did not look at: the stub goes only while it is the file
// the post-processing examined, and when it stays, the recalled file is taken back from the
// destination only while the destination is still that file. Either way the recall fails and
// the server keeps its copy.
TEST_F(RecallFileTest, FinalMoveRemovesOnlyWhatItExamined) {
  struct Case {
    const char* name;
    std::string hold;     // "<op> <path>": the step during which `meanwhile` runs ("" for none)
    bool fail_stub_removal;
    std::function<void(const std::string& name, const std::string& stub)> meanwhile;
    std::string stub_content;  // what the stub's name holds afterwards ("" for the stub itself)
    std::string final_content;  // what the destination holds afterwards ("" for nothing)
  };
  const std::string other = "another file under the stub's name";
  const std::string users = "a user's file under the destination's name";
  const Case cases[] = {
      {"touched.bin", "rename " + Primary("touched.bin.download"), false,
       [](const std::string&, const std::string& stub) {
         const struct timespec t[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, stub.c_str(), t, AT_SYMLINK_NOFOLLOW), 0);
       },
       "", ""},
      {"replaced.bin", "rename " + Primary("replaced.bin.download"), false,
       [&](const std::string&, const std::string& stub) {
         { std::ofstream(stub + ".new", std::ios::binary) << other; }
         ASSERT_EQ(::rename((stub + ".new").c_str(), stub.c_str()), 0);
       },
       other, ""},
      {"refused.bin", "", true, nullptr, "", ""},
      {"taken.bin", "unlink " + Secondary("taken.bin"), true,
       [&](const std::string& name, const std::string&) {
         { std::ofstream(env_->P(name + ".other"), std::ios::binary) << users; }
         ASSERT_EQ(::rename(env_->P(name + ".other").c_str(), env_->P(name).c_str()), 0);
       },
       "", users},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = recalltest::RandomBytes(2500, 32);
    auto stub = env_->MakeStub(c.name, data, {});
    struct stat made {};
    ASSERT_EQ(::lstat(stub.path.c_str(), &made), 0);
    env_->Sim().ClearRequests();
    if (c.fail_stub_removal) env_->Control("fail unlink " + Secondary(c.name) + " EIO");
    const std::string status = c.hold.empty() ? Recall(c.name, stub.path)
                                              : RecallAround(c.name, stub.path, c.hold, [&] { c.meanwhile(c.name, stub.path); });
    env_->Control("clear");
    EXPECT_EQ(status, "completed with errors");
    if (c.stub_content.empty()) {
      struct stat now {};
      EXPECT_EQ(::lstat(stub.path.c_str(), &now), 0) << "the stub is gone";
      EXPECT_EQ(now.st_ino, made.st_ino);
    } else {
      EXPECT_EQ(recalltest::Slurp(stub.path), c.stub_content);
    }
    if (c.final_content.empty()) {
      EXPECT_FALSE(Exists(env_->P(c.name)));
    } else {
      EXPECT_EQ(recalltest::Slurp(env_->P(c.name)), c.final_content);
    }
    EXPECT_FALSE(Exists(env_->P(std::string(c.name) + ".download")));
    EXPECT_TRUE(env_->Sim().Requests("/api/v1/objects/delete").empty());
  }
}

// The stub is examined before its record is read: a stub changed after that (another stub
// renamed over it, or data written into it in place) is no longer the stub of the data
// recalled, and it stays, with the server's copy, whatever the recall wrote.
TEST_F(RecallFileTest, StubChangedAfterItsRecordWasReadStays) {
  const std::string users = "a user's data written over the stub";
  struct Case {
    const char* name;
    // Changes the stub at `stub`, using the stub of other data `other`.
    std::function<void(const std::string& stub, const recalltest::Stub& other)> change;
    bool others_stub;  // whether the stub's name then holds `other` (else the stub, rewritten)
  };
  const Case cases[] = {
      {"restubbed.bin",
       [](const std::string& stub, const recalltest::Stub& other) {
         ASSERT_EQ(::rename(other.path.c_str(), stub.c_str()), 0);
       },
       true},
      {"rewritten.bin",
       [&](const std::string& stub, const recalltest::Stub&) {
         const int fd = ::open(stub.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         EXPECT_EQ(::write(fd, users.data(), users.size()), static_cast<ssize_t>(users.size()));
         ::close(fd);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    auto stub = env_->MakeStub(name, recalltest::RandomBytes(2200, 34), {});
    auto other = env_->MakeStub(name + ".other", recalltest::RandomBytes(2200, 35), {});
    struct stat before {}, others {};
    ASSERT_EQ(::lstat(stub.path.c_str(), &before), 0);
    ASSERT_EQ(::lstat(other.path.c_str(), &others), 0);
    env_->Sim().ClearRequests();
    const std::string status = RecallAround(name, stub.path, "create " + Primary(name + ".download"),
                                            [&] { c.change(stub.path, other); });
    EXPECT_EQ(status, "completed with errors");
    struct stat st {};
    ASSERT_EQ(::lstat(stub.path.c_str(), &st), 0) << "the changed stub is gone";
    EXPECT_EQ(st.st_ino, c.others_stub ? others.st_ino : before.st_ino);
    if (!c.others_stub) {
      EXPECT_EQ(recalltest::Slurp(stub.path), users);
    }
    EXPECT_FALSE(Exists(env_->P(name)));
    EXPECT_FALSE(Exists(env_->P(name + ".download")));
    EXPECT_TRUE(env_->Sim().Requests("/api/v1/objects/delete").empty());
  }
}

// A stub deleted while its data is written: the post-processing finds it gone when it reads
// its attributes, and the recalled data stays under the temporary name.
TEST_F(RecallFileTest, StubDeletedDuringTheRecallLeavesTheRecalledData) {
  const std::string data = recalltest::RandomBytes(2600, 36);
  auto stub = env_->MakeStub("gone.bin", data, {});
  const std::string status = RecallAround("gone.bin", stub.path, "write " + Primary("gone.bin.download"),
                                          [&] { ASSERT_EQ(::unlink(stub.path.c_str()), 0); });
  EXPECT_EQ(status, "");
  EXPECT_EQ(recalltest::Slurp(env_->P("gone.bin.download")), data);
  EXPECT_FALSE(Exists(env_->P("gone.bin")));
}

// Recalls into one folder share its descriptor; one that starts after the folder's name was
// given to another folder opens that one, and a recall that began in the folder before it was
// moved ends there, under the folder's new name. No folder stays open once its recalls end.
TEST_F(RecallFileTest, RecallsFollowTheFolderTheyBeganIn) {
  const std::string a = recalltest::RandomBytes(1800, 37), b = recalltest::RandomBytes(1900, 38);
  auto stub_a = env_->MakeStub("moving/a.bin", a, {});
  auto stub_b = env_->MakeStub("moving/b.bin", b, {});
  std::filesystem::create_directories(env_->P("moving"));
  std::string status_b = "not run";
  const std::string status_a = RecallAround("moving/a.bin", stub_a.path, "listxattr " + Secondary("moving/a.bin"), [&] {
    ASSERT_EQ(::rename(env_->P("moving").c_str(), env_->P("moved").c_str()), 0);
    ASSERT_EQ(::mkdir(env_->P("moving").c_str(), 0755), 0);
    status_b = Recall("moving/b.bin", stub_b.path);
  });
  EXPECT_EQ(status_b, "");
  EXPECT_EQ(recalltest::Slurp(env_->P("moving/b.bin")), b);
  EXPECT_FALSE(Exists(env_->P("moved/b.bin")));
  EXPECT_EQ(status_a, "");
  EXPECT_EQ(recalltest::Slurp(env_->P("moved/a.bin")), a);
  EXPECT_FALSE(Exists(env_->P("moved/a.bin.download")));
  EXPECT_FALSE(Exists(stub_a.path));
  EXPECT_FALSE(Exists(stub_b.path));
  EXPECT_EQ(agents::RecallFolderTable().OpenCount(), 0u);
}

// The recalled file takes the stub's owner, group and mode, set-user-id, set-group-id and
// sticky bits included, whether the stub is another owner's or the agent's own (whose file may
// need no change, or may have taken its folder's group, as in a set-group-id folder).
TEST_F(RecallFileTest, SetIdBitsSurviveTheRecall) {
  const uid_t me = ::geteuid();
  const gid_t my_group = ::getegid();
  std::filesystem::create_directories(env_->P("shared"));
  ASSERT_EQ(::chown(env_->P("shared").c_str(), me, 4323), 0);
  ASSERT_EQ(::chmod(env_->P("shared").c_str(), 02775), 0);
  const struct {
    const char* name;
    mode_t mode;
    uid_t uid;
    gid_t gid;
  } cases[] = {
      {"setuid.bin", 04755, 4321, 4322},       {"setgid.bin", 02750, 4321, 4322},
      {"both.bin", 06711, 4321, 4322},         {"sticky.bin", 01644, 4321, 4322},
      {"own-setuid.bin", 04755, me, my_group}, {"own-private.bin", 0600, me, my_group},
      {"own-plain.bin", 0644, me, my_group},   {"shared/own.bin", 0644, me, my_group},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = recalltest::RandomBytes(1500, 33);
    auto stub = env_->MakeStub(c.name, data, {});
    ASSERT_EQ(::chown(stub.path.c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(::chmod(stub.path.c_str(), c.mode), 0);
    EXPECT_EQ(Recall(c.name, stub.path), "");
    struct stat st {};
    ASSERT_EQ(::lstat(env_->P(c.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(st.st_uid, c.uid);
    EXPECT_EQ(st.st_gid, c.gid);
    EXPECT_EQ(recalltest::Slurp(env_->P(c.name)), data);
  }
}

TEST_F(RecallFileTest, RecallsFilesOfEveryShapeByteForByte) {
  struct Case {
    const char* name;
    std::uint64_t chunk_size;
    std::size_t size;
  };
  const Case cases[] = {
      {"half.bin", 1024, 512},       {"one.bin", 1024, 1024},        {"twoandhalf.bin", 1024, 2560},
      {"sixty.bin", 1024, 60 * 1024}, {"many.bin", 1024, 120 * 1024 + 7}, {"default.bin", 4096 * 1024, 5 * 1024 * 1024 + 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_->Sim().ClearRequests();
    const std::string data = recalltest::RandomBytes(c.size, c.size);
    auto stub = env_->MakeStub(std::string("d/") + c.name, data, {.chunk_size = c.chunk_size});
    std::filesystem::create_directories(env_->P("d"));
    EXPECT_EQ(Recall(std::string("d/") + c.name, stub.path), "");
    EXPECT_EQ(recalltest::Slurp(env_->P(std::string("d/") + c.name)), data);
    EXPECT_FALSE(Exists(stub.path));
    EXPECT_FALSE(Exists(env_->P(std::string("d/") + c.name) + ".download"));

    // The server deletes the file's metadata first, then exactly the chunks that were downloaded.
    auto file_deletes = env_->Sim().Requests("/api/v1/objects/delete");
    ASSERT_EQ(file_deletes.size(), 1u);
    EXPECT_EQ(file_deletes[0]["body"].get<std::string>(),
              "{\"fileid\":\"" + stub.file_id + "\",\"runid\":42,\"undotx\":false,\"adminrecall\":true}");
    auto chunk_deletes = env_->Sim().Requests("/api/v1/objects/delete_chunk_immediate");
    ASSERT_EQ(chunk_deletes.size(), 1u);
    auto body = nlohmann::json::parse(chunk_deletes[0]["body"].get<std::string>());
    EXPECT_EQ(body["runid"], 42);
    std::set<std::string> deleted;
    for (const auto& c2 : body["chunkids"]) deleted.insert(c2["chunkid"]);
    EXPECT_EQ(deleted, std::set<std::string>(stub.chunk_ids.begin(), stub.chunk_ids.end()));
    EXPECT_EQ(env_->Sim().Requests("/api/v1/objects/download_chunk").size(), stub.chunk_ids.size());
    EXPECT_EQ(env_->Sim().Requests("/api/v1/objects/get_chunkinfo").size(), stub.chunk_ids.size() > 50 ? 1u : 0u);
    auto all = env_->Sim().Requests();
    std::size_t file_at = 0, chunks_at = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (all[i]["path"] == "/api/v1/objects/delete") file_at = i;
      if (all[i]["path"] == "/api/v1/objects/delete_chunk_immediate") chunks_at = i;
    }
    EXPECT_LT(file_at, chunks_at);
  }
  auto state = env_->Sim().State();
  EXPECT_TRUE(state["chunks"].empty());
  EXPECT_TRUE(state["files"].empty());
}

TEST_F(RecallFileTest, RecalledFileCarriesTheStubsTimesAttributesAndBits) {
  // A read-only, hidden, migrated stub, and a stub that is only migrated: the temporary file
  // was hidden, so the second one shows that the hidden bit is the stub's, not left over.
  const struct {
    const char* name;
    std::uint64_t word;
  } cases[] = {{"attrs.bin", 0x400000 | 0x2 | 0x1}, {"plain.bin", 0x400000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = recalltest::RandomBytes(3000, 1);
    auto stub = env_->MakeStub(c.name, data, {.attribute_word = c.word});
    ASSERT_EQ(::setxattr(stub.path.c_str(), "user.note", "hello", 5, 0), 0);
    std::string cbvsig(1024, '\0');
    cbvsig.resize(static_cast<std::size_t>(::getxattr(stub.path.c_str(), ".cbvsig", cbvsig.data(), cbvsig.size())));
    const auto created = agents::GetCreateTime(stub.path);
    ASSERT_TRUE(created);

    EXPECT_EQ(Recall(c.name, stub.path), "");
    const std::string file = env_->P(c.name);
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1'600'000'000);
    EXPECT_EQ(st.st_atim.tv_sec, 1'600'000'100);
    EXPECT_EQ(agents::GetCreateTime(file).value_or(0), *created);
    const std::int32_t word = agents::GetExtendedAttributeValue(file.c_str());
    EXPECT_EQ(word & 0x400000, 0) << "migrated bit cleared";
    EXPECT_EQ(word & 0x1, 0) << "read-only bit cleared";
    EXPECT_EQ(static_cast<std::uint64_t>(word & 0x2), c.word & 0x2) << "hidden bit as the stub's";
    EXPECT_EQ(recalltest::Slurp(file), data);
    char note[16] = {};
    EXPECT_EQ(::getxattr(file.c_str(), "user.note", note, sizeof note), 5);
    std::string copied(1024, '\0');
    copied.resize(static_cast<std::size_t>(::getxattr(file.c_str(), ".cbvsig", copied.data(), copied.size())));
    EXPECT_EQ(copied, cbvsig);
  }
}

// An older primary of the stub's size (one the migration left behind) is replaced; one
// changed or made after the stub is kept, and the stub and the server's copy go.
TEST_F(RecallFileTest, ExistingDestinationIsReplacedOnlyWhenOlderThanTheStub) {
  const std::string data = recalltest::RandomBytes(2048, 2);
  const std::string old_copy = recalltest::RandomBytes(2048, 22);
  { std::ofstream(env_->P("dup.bin")) << old_copy; }
  struct timespec older[2] = {{1'500'000'000, 0}, {1'500'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, env_->P("dup.bin").c_str(), older, 0), 0);
  auto stub = env_->MakeStub("dup.bin", data, {});
  EXPECT_EQ(Recall("dup.bin", stub.path), "");
  EXPECT_EQ(recalltest::Slurp(env_->P("dup.bin")), data);

  struct Case {
    const char* name;
    std::string content;  // written after the stub was made
  } cases[] = {
      {"another size", "edited after the migration"},
      {"same size, written later", recalltest::RandomBytes(2048, 23)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_->Sim().ClearRequests();
    auto newer_stub = env_->MakeStub("edited.bin", data, {});
    { std::ofstream(env_->P("edited.bin")) << c.content; }
    EXPECT_EQ(Recall("edited.bin", newer_stub.path), "");
    EXPECT_EQ(recalltest::Slurp(env_->P("edited.bin")), c.content);
    EXPECT_FALSE(Exists(newer_stub.path));
    EXPECT_FALSE(Exists(env_->P("edited.bin.download")));
    auto forgot = env_->Sim().Requests("/api/v1/objects/delete");
    EXPECT_FALSE(forgot.empty());
    ::unlink(env_->P("edited.bin").c_str());
  }
}

// A server delete that fails after the file was put in place: the recall ends with errors,
// the recalled file stays, and the chunks are asked to be deleted only after the file's
// metadata was. Files of one chunk and of several.
TEST_F(RecallFileTest, FailedServerDeletesKeepTheRecalledFile) {
  const std::string kFile = "/api/v1/objects/delete", kChunks = "/api/v1/objects/delete_chunk_immediate";
  const struct {
    const char* name;
    std::size_t size;
    std::string refused;  // the delete the server refuses
    std::size_t chunk_deletes;
  } cases[] = {
      {"one-file.bin", 700, kFile, 0},   {"one-chunks.bin", 700, kChunks, 1},
      {"three-file.bin", 2500, kFile, 0}, {"three-chunks.bin", 2500, kChunks, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string data = recalltest::RandomBytes(c.size, c.size + 1);
    auto stub = env_->MakeStub(c.name, data, {});
    env_->Sim().ClearRequests();
    env_->Sim().Script(c.refused, nlohmann::json::array({{{"status", 400}}}));
    EXPECT_EQ(Recall(c.name, stub.path), "completed with errors");
    env_->Sim().Script(c.refused, nlohmann::json::array());
    EXPECT_EQ(recalltest::Slurp(env_->P(c.name)), data);
    EXPECT_FALSE(Exists(stub.path));
    EXPECT_FALSE(Exists(env_->P(std::string(c.name) + ".download")));
    EXPECT_EQ(env_->Sim().Requests(kFile).size(), 1u);
    EXPECT_EQ(env_->Sim().Requests(kChunks).size(), c.chunk_deletes);
  }
}

TEST_F(RecallFileTest, PrimaryWithoutSpaceFailsTheRunWithoutTouchingAnything) {
  const std::string data = recalltest::RandomBytes(4096, 3);
  auto stub = env_->MakeStub("big.bin", data, {});
  env_->Control(std::string("freespace ") + recalltest::kPrimary + " 4096");
  EXPECT_EQ(Recall("big.bin", stub.path), "insufficient memory in primary volume");
  EXPECT_TRUE(Exists(stub.path));
  EXPECT_FALSE(Exists(env_->P("big.bin.download")));
  EXPECT_TRUE(env_->Sim().Requests("/api/v1/objects/download_chunk").empty());
}

TEST_F(RecallFileTest, ForeignDownloadFileIsNeverTruncated) {
  const std::string data = recalltest::RandomBytes(2048, 4);
  auto stub = env_->MakeStub("user.bin", data, {});
  { std::ofstream(env_->P("user.bin.download")) << "a user's own file"; }
  EXPECT_EQ(Recall("user.bin", stub.path), "completed with errors");
  EXPECT_EQ(recalltest::Slurp(env_->P("user.bin.download")), "a user's own file");
  EXPECT_TRUE(Exists(stub.path));
  EXPECT_FALSE(Exists(env_->P("user.bin")));
}

// A recall that ends between creating its temporary file and hiding it leaves an empty,
// unmarked file of the agent's: the next recall takes it back, under either temporary name.
TEST_F(RecallFileTest, EmptyTemporaryFileLeftBeforeItsHiddenBitIsTakenBack) {
  const std::string long_name = std::string(247, 'l') + ".bin";  // "<name>.download" is too long
  for (const std::string& name : {std::string("empty.bin"), long_name}) {
    SCOPED_TRACE(name.size());
    const std::string data = recalltest::RandomBytes(3000, 6);
    auto stub = env_->MakeStub(name, data, {});
    const std::string temp = name == long_name ? env_->P("." + stub.file_id + ".download") : env_->P(name + ".download");
    { std::ofstream created(temp); }
    EXPECT_EQ(Recall(name, stub.path), "");
    EXPECT_EQ(recalltest::Slurp(env_->P(name)), data);
    EXPECT_FALSE(Exists(temp));
    EXPECT_FALSE(Exists(stub.path));
  }
}

// Only an empty file of one link owned by the agent counts as its own leftover; anything else
// of that name stays as it is, and so does the stub.
TEST_F(RecallFileTest, UnmarkedTemporaryNameThatIsNotAnEmptyLeftoverIsRefused) {
  const std::string data = recalltest::RandomBytes(2048, 7);
  struct Case {
    const char* name;
    std::string content;
    bool second_link = false;
    bool other_owner = false;
  } cases[] = {
      {"full.bin", "a user's own file"},
      {"linked.bin", "", true, false},
      {"owned.bin", "", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stub = env_->MakeStub(c.name, data, {});
    const std::string temp = env_->P(std::string(c.name) + ".download");
    { std::ofstream(temp) << c.content; }
    if (c.second_link) {
      ASSERT_EQ(::link(temp.c_str(), (temp + ".link").c_str()), 0);
    }
    if (c.other_owner) {
      ASSERT_EQ(::chown(temp.c_str(), ::geteuid() + 4242, ::getegid()), 0);
    }
    struct stat before {};
    ASSERT_EQ(::stat(temp.c_str(), &before), 0);
    EXPECT_EQ(Recall(c.name, stub.path), "completed with errors");
    struct stat after {};
    ASSERT_EQ(::stat(temp.c_str(), &after), 0);
    EXPECT_EQ(recalltest::Slurp(temp), c.content);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_nlink, before.st_nlink);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(agents::IsHiddenBitSet(temp).value_or(true), false);
    EXPECT_TRUE(Exists(stub.path));
    EXPECT_FALSE(Exists(env_->P(c.name)));
  }
}

// The temporary file is hidden before it is sized: a recall cut short at the hidden bit (here
// its write fails and so does the removal of the file) leaves nothing that the next recall
// refuses.
TEST_F(RecallFileTest, RecallCutShortAtTheHiddenBitLeavesNothingInTheWay) {
  const std::string data = recalltest::RandomBytes(5000, 8);
  auto stub = env_->MakeStub("cut-early.bin", data, {});
  const std::string rel = std::string("/") + recalltest::kPrimary + "/cut-early.bin.download";
  env_->Control("fail setxattr " + rel + " EIO name=velmark.kbpstat count=1");
  env_->Control("fail unlink " + rel + " EIO count=1");
  EXPECT_EQ(Recall("cut-early.bin", stub.path), "completed with errors");
  struct stat left {};
  ASSERT_EQ(::lstat(env_->P("cut-early.bin.download").c_str(), &left), 0);
  EXPECT_EQ(left.st_size, 0);
  env_->Control("clear");
  EXPECT_EQ(Recall("cut-early.bin", stub.path), "");
  EXPECT_EQ(recalltest::Slurp(env_->P("cut-early.bin")), data);
  EXPECT_FALSE(Exists(env_->P("cut-early.bin.download")));
}

TEST_F(RecallFileTest, BadStubRecordsEndWithErrorsBeforeAnythingIsCreated) {
  struct Case {
    const char* name;
    std::size_t record_size;  // 0: no .cbvsig at all
  };
  for (const Case& c : {Case{"none", 0}, Case{"short", 131}, Case{"ragged", 133}}) {
    SCOPED_TRACE(c.name);
    const std::string path = env_->S(c.name);
    { std::ofstream(path) << "x"; }
    if (c.record_size) {
      std::string rec = recalltest::EncodeRecord("11111111-2222-3333-4444-555555555555", 1024, 1, {});
      rec.resize(c.record_size, '\x01');
      ASSERT_EQ(::setxattr(path.c_str(), ".cbvsig", rec.data(), rec.size(), 0), 0);
    }
    EXPECT_EQ(Recall(c.name, path), "completed with errors");
    EXPECT_TRUE(Exists(path));
    EXPECT_FALSE(Exists(env_->P(std::string(c.name) + ".download")));
  }
}

// A crash in the post-processing leaves the temporary file with the stub's .cbvsig but
// without its hidden bit: the next recall of that file takes it as its own; one whose .cbvsig
// names another file is still not the agent's.
TEST_F(RecallFileTest, TemporaryFileLeftByACrashInPostProcessingIsTakenBack) {
  const std::string data = recalltest::RandomBytes(3000, 5);
  auto stub = env_->MakeStub("cut.bin", data, {});
  auto other = env_->MakeStub("other.bin", data, {});
  auto leave = [](const std::string& temp, const std::string& sig_of) {
    { std::ofstream(temp) << "half of it"; }
    char sig[4096];
    const ssize_t n = ::getxattr(sig_of.c_str(), ".cbvsig", sig, sizeof sig);
    ASSERT_GT(n, 0);
    ASSERT_EQ(::setxattr(temp.c_str(), ".cbvsig", sig, static_cast<std::size_t>(n), 0), 0);
  };
  leave(env_->P("cut.bin.download"), stub.path);
  leave(env_->P("other.bin.download"), stub.path);  // names cut.bin's file
  EXPECT_EQ(Recall("other.bin", other.path), "completed with errors");
  EXPECT_EQ(recalltest::Slurp(env_->P("other.bin.download")), "half of it");
  EXPECT_TRUE(Exists(other.path));
  EXPECT_EQ(Recall("cut.bin", stub.path), "");
  EXPECT_EQ(recalltest::Slurp(env_->P("cut.bin")), data);
  EXPECT_FALSE(Exists(env_->P("cut.bin.download")));
  EXPECT_FALSE(Exists(stub.path));
}

}  // namespace
