#include "base/whole_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/killed_write.h"

namespace base {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void Put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename());
  return out;
}

class WholeFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = ::testing::TempDir() + "/wholefile-XXXXXX";
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    root_ = t;
    dir_ = root_ + "/d";
    fs::create_directory(dir_);
    path_ = dir_ + "/f";
    tmp_ = WholeFileTemporary(path_);
    victim_ = root_ + "/victim";
    Put(victim_, "precious\n");
  }
  void TearDown() override { fs::remove_all(root_); }

 public:  // the cases' lambdas plant at these
  std::string root_, dir_, path_, tmp_, victim_;
};

// Whatever is found at the two names, the write leaves the new content in a plain file at the
// file's name with the bits asked for, nothing else in the folder, and the file a link names
// as it was.
TEST_F(WholeFile, ReplacesWhateverHoldsTheNamesWithoutFollowingLinks) {
  const std::string big(100000, 'n');
  struct Case {
    const char* name;
    std::function<void(WholeFile&)> plant;
    mode_t mode;
    WholeFileMode how;
    mode_t want;  // under the umask 027
  } cases[] = {
      {"no file yet", [](WholeFile&) {}, 0640, WholeFileMode::kExact, 0640},
      {"an old file", [](WholeFile& t) { Put(t.path_, "old"); }, 0000, WholeFileMode::kExact, 0000},
      {"the umask taken off", [](WholeFile& t) { Put(t.path_, "old"); }, 0644, WholeFileMode::kLessUmask, 0640},
      {"a leftover of a killed write",
       [](WholeFile& t) {
         Put(t.tmp_, "half of an earl");
         ::chmod(t.tmp_.c_str(), 0);
       },
       0644, WholeFileMode::kExact, 0644},
      {"a link at the temporary", [](WholeFile& t) { fs::create_symlink(t.victim_, t.tmp_); }, 0644,
       WholeFileMode::kLessUmask, 0640},
      {"a hard link at the temporary", [](WholeFile& t) { fs::create_hard_link(t.victim_, t.tmp_); }, 0644,
       WholeFileMode::kExact, 0644},
      {"a link at the file", [](WholeFile& t) { fs::create_symlink(t.victim_, t.path_); }, 0600,
       WholeFileMode::kExact, 0600},
      {"a link at the file to nothing", [](WholeFile& t) { fs::create_symlink(t.root_ + "/none", t.path_); }, 0600,
       WholeFileMode::kExact, 0600},
  };
  const mode_t umask_before = ::umask(027);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    Put(victim_, "precious\n");
    c.plant(*this);
    const std::string text = std::string(c.name) + big;
    ASSERT_FALSE(WriteWholeFile(path_, text, c.mode, c.how));
    struct stat st {};
    ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, c.want);
    EXPECT_EQ(Slurp(path_), text);
    EXPECT_EQ(Names(dir_), std::set<std::string>{"f"});
    EXPECT_EQ(Slurp(victim_), "precious\n");
    EXPECT_EQ(Names(root_), (std::set<std::string>{"d", "victim"}));
  }
  ::umask(umask_before);
}

// A write that cannot be done says which step failed on which path, and leaves the file as
// it was with no temporary beside it.
TEST_F(WholeFile, RefusesWithTheStepAndThePath) {
  struct Case {
    const char* name;
    std::function<void(WholeFile&)> plant;
    std::string path;  // under root_
    int err;
    std::string step, subject;  // the subject under root_
  } cases[] = {
      {"a folder that is a link",
       [](WholeFile& t) {
         fs::create_directory(t.root_ + "/real");
         fs::create_directory_symlink(t.root_ + "/real", t.root_ + "/link");
       },
       "/link/f", ENOTDIR, "open", "/link/f"},
      {"a missing folder", [](WholeFile&) {}, "/none/f", ENOENT, "open", "/none/f"},
      {"a folder at the file's name", [](WholeFile& t) { fs::create_directory(t.path_); }, "/d/f", EISDIR, "rename",
       "/d/f.tmp"},
      {"a folder at the temporary name",
       [](WholeFile& t) {
         Put(t.path_, "old");
         fs::create_directories(t.tmp_ + "/x");
       },
       "/d/f", EISDIR, "remove", "/d/f.tmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ + "/real");
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    c.plant(*this);
    const auto before = Names(dir_);
    const Error err = WriteWholeFile(root_ + c.path, "new", 0644);
    EXPECT_EQ(err.Errno(), c.err) << err.Text();
    EXPECT_EQ(err.Text().rfind(c.step + " " + root_ + c.subject + ": ", 0), 0u) << err.Text();
    EXPECT_EQ(Names(dir_), before);
    if (fs::exists(root_ + "/real")) {
      EXPECT_TRUE(fs::is_empty(root_ + "/real"));
    }
  }
}

// A writer killed inside its write (here by the file-size limit, while the temporary is half
// written) leaves the old file whole; the next write removes the half temporary.
TEST_F(WholeFile, AWriterKilledMidWriteLeavesTheOldFileAndTheNextWriteCleansUp) {
  Put(path_, "old\n");
  const std::string text(1 << 20, 'x');
  ASSERT_TRUE(testing::KilledInsideWrite(4096, [&] { (void)WriteWholeFile(path_, text, 0644); }));
  EXPECT_EQ(Slurp(path_), "old\n");
  EXPECT_EQ(fs::file_size(tmp_), 4096u) << "killed inside the write";

  ASSERT_FALSE(WriteWholeFile(path_, "new\n", 0644));
  EXPECT_EQ(Slurp(path_), "new\n");
  EXPECT_EQ(Names(dir_), std::set<std::string>{"f"});
}

// Two processes writing one file over and over never undo each other's temporary: every write
// succeeds, and a reader only ever sees one whole content.
TEST_F(WholeFile, TwoProcessesWritingOneFileTakeTurns) {
  const std::vector<std::string> texts = {std::string(200000, 'a'), std::string(300000, 'b')};
  Put(path_, texts[0]);
  std::vector<pid_t> writers;
  for (const std::string& text : texts) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0; i < 200; ++i) {
        if (WriteWholeFile(path_, text, 0644)) ::_exit(1);
      }
      ::_exit(0);
    }
    writers.push_back(child);
  }
  int reads = 0, mixed = 0;
  for (std::size_t done = 0; done < writers.size();) {
    const std::string seen = Slurp(path_);
    ++reads;
    if (seen != texts[0] && seen != texts[1]) ++mixed;
    for (pid_t& w : writers) {
      int status = 0;
      if (w > 0 && ::waitpid(w, &status, WNOHANG) == w) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a write failed";
        w = 0;
        ++done;
      }
    }
  }
  EXPECT_EQ(mixed, 0) << "of " << reads << " reads";
  EXPECT_EQ(Names(dir_), std::set<std::string>{"f"});
}

}  // namespace
}  // namespace base
