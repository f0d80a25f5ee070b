// The checks of the engine that need no volume or database: CbvSig records, journal names,
// report paths, special paths of the signature walk and the load-average throttle.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "base/clock.h"
#include "clients/jex/kivutil/primary/primary.h"
#include "clients/jex/kivutil/secondary/engine.h"
#include "clients/jex/kivutil/stub/stub.h"
#include "clients/jex/kivutil/walk/throttle.h"
#include "clients/jex/volfmt/cbvsig.h"

namespace processors {
namespace {

std::string Record(std::uint64_t file_size, std::uint64_t chunk_size, std::size_t chunks) {
  volfmt::CbvSig sig;
  sig.FileId.bytes[0] = 1;
  sig.Blob.FileSize = file_size;
  sig.Blob.ChunkSize = chunk_size;
  sig.ChunkIds.resize(chunks);
  return volfmt::EncodeCbvSig(sig);
}

TEST(ProcessCbvSig, RefusesShortOrRaggedRecordsBeforeDecoding) {
  const std::string valid = Record(5000, 1 << 20, 1);
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;  // empty: accepted
  } cases[] = {
      {"empty", "", "Invalid .cbvsig of 0 bytes, a record has at least 132"},
      {"file id only", std::string(16, 'x'), "Invalid .cbvsig of 16 bytes, a record has at least 132"},
      {"inside the modifier id", std::string(100, 'x'), "Invalid .cbvsig of 100 bytes, a record has at least 132"},
      {"inside the geometry block", std::string(116, 'x'), "Invalid .cbvsig of 116 bytes, a record has at least 132"},
      {"one byte short", valid.substr(0, 131), "Invalid .cbvsig of 131 bytes, a record has at least 132"},
      {"header without chunks", Record(5000, 1 << 20, 0), ""},
      {"a partial chunk id", Record(5000, 1 << 20, 0) + std::string(8, 'c'),
       "Invalid chunk list size = 8, chunk list size should be multiple of UUID size = 16"},
      {"file size 0", Record(0, 1 << 20, 2), "File size should not be zero"},
      {"chunk size 0", Record(5000, 0, 1), "Chunk size should not be zero"},
      {"valid", valid, ""},
  };
  for (const Case& c : cases) {
    auto blob = processCbvSig(c.bytes);
    if (c.error.empty()) {
      ASSERT_TRUE(blob) << c.name << ": " << blob.error().Text();
      EXPECT_EQ(blob->FileSize, 5000u) << c.name;
      EXPECT_EQ(blob->ChunkSize, 1u << 20) << c.name;
    } else {
      ASSERT_FALSE(blob) << c.name;
      EXPECT_EQ(blob.error().Text(), c.error) << c.name;
    }
  }
}

TEST(JournalNames, OnlyPlainEntryNamesAreAccepted) {
  for (const char* bad : {"", ".", "..", "a/b", "/", "../x", "x/.."})
    EXPECT_FALSE(ValidEntryName(bad)) << '"' << bad << '"';
  EXPECT_FALSE(ValidEntryName(std::string("a\0b", 3)));
  for (const char* good : {"a", "...", "..a", "a..", ".hidden", "naïve 'quoted'; name.txt"})
    EXPECT_TRUE(ValidEntryName(good)) << good;
}

TEST(ReportEntries, MustLieUnderTheSecondaryMount) {
  struct Case {
    const char* entry;
    const char* relative;  // nullptr: refused
  } cases[] = {
      {"/m/SEC", ""},          {"/m/SEC/", ""},          {"/m/SEC/a/b/", "a/b"},   {"/m/SEC/a/b", "a/b"},
      {"/m/SEC2/a/", nullptr}, {"/m/SE", nullptr},       {"/m/other/a/", nullptr}, {"/m/SEC/../etc/", nullptr},
      {"/m/SEC/a/../../x", nullptr}, {"", nullptr},       {"m/SEC/a", nullptr},     {"/m/SEC/a..b/", "a..b"},
  };
  for (const Case& c : cases) {
    auto rel = ReportEntryRelativePath("/m/SEC", c.entry);
    if (c.relative) {
      ASSERT_TRUE(rel) << c.entry << ": " << rel.error().Text();
      EXPECT_EQ(*rel, c.relative) << c.entry;
    } else {
      EXPECT_FALSE(rel) << c.entry;
    }
  }
  EXPECT_TRUE(PathUnder("/m/SEC", "/m/SEC/x"));
  EXPECT_FALSE(PathUnder("/m/SEC", "/m/SEC2"));
}

TEST(SignatureWalk, SpecialPathsAreSkipped) {
  for (const char* skipped : {"/m/S/.DS_Store", "/m/S/._VELMARK", "/m/S/._VELMARK/x", "/m/S/a/._DUPLICATE_FILES/f",
                              "/m/S/.scaninfo", "/m/S/d/.cbvsig", "/m/S/~QFJINFO.8-P", "/m/S/d/system.posix_acl"})
    EXPECT_TRUE(IsSplFile(skipped)) << skipped;
  for (const char* kept : {"/m/S/a.txt", "/m/S/d/posix_system.posix_", "/m/S/DS_Store"})
    EXPECT_FALSE(IsSplFile(kept)) << kept;
}

// The throttle against a load file of our own and a clock that moves only when told: a
// helper thread ends each pause at once.
class Throttle : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("kivutil-load-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    throttle_ = std::make_unique<LoadThrottle>(clock_, (dir_ / "loadavg").string());
    advancer_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        if (clock_.Sleepers() > 0) clock_.Advance(std::chrono::seconds(1));
        std::this_thread::yield();
      }
    });
  }
  void TearDown() override {
    advancer_ = {};
    throttle_.reset();
    std::filesystem::remove_all(dir_);
  }
  void Load(const std::string& text) { std::ofstream(dir_ / "loadavg") << text; }
  // One sample: enough time has passed since the last one.
  void Sample(double limit) {
    clock_.Advance(std::chrono::milliseconds(301));
    throttle_->Wait(limit);
  }
  int Delay() const { return throttle_->Delay(); }

  base::FakeClock clock_;
  std::unique_ptr<LoadThrottle> throttle_;
  std::filesystem::path dir_;
  std::jthread advancer_;
};

TEST_F(Throttle, PauseGrowsAndShrinksInStepsOfTen) {
  Load("45.50 20.00 10.00 3/900 1234\n");
  for (int i = 0; i < 3; ++i) Sample(30);
  EXPECT_EQ(Delay(), 30);
  for (int i = 0; i < 120; ++i) Sample(30);
  EXPECT_EQ(Delay(), 1000);  // capped

  Load("30.00 1 1 1/1 1\n");  // at the limit is within it
  Sample(30);
  EXPECT_EQ(Delay(), 990);
  for (int i = 0; i < 150; ++i) Sample(30);
  EXPECT_EQ(Delay(), 0);
}

TEST_F(Throttle, SamplesAtMostEvery300Milliseconds) {
  Load("99 1 1 1/1 1\n");
  Sample(30);
  EXPECT_EQ(Delay(), 10);
  // The pause itself moved the clock by a second; the next call samples, the one right after
  // it on an unmoved clock would not, unless it paused: so look at a clock that stands still.
  advancer_ = {};
  Load("1 1 1 1/1 1\n");
  clock_.Advance(std::chrono::milliseconds(301));
  std::jthread call([this] { throttle_->Wait(30); });  // samples: 10 -> 0, no pause
  call.join();
  EXPECT_EQ(Delay(), 0);
  Load("99 1 1 1/1 1\n");
  clock_.Advance(std::chrono::milliseconds(300));
  throttle_->Wait(30);  // exactly 300 ms later: no sample, no pause
  EXPECT_EQ(Delay(), 0);
}

TEST_F(Throttle, UnreadableLoadFileNeitherPausesNorCountsAsASample) {
  Load("not-a-number\n");
  Sample(30);
  EXPECT_EQ(Delay(), 0);
  Load("99\n");
  throttle_->Wait(30);  // no time passed, but the failed read was no sample
  EXPECT_EQ(Delay(), 10);
  std::filesystem::remove(dir_ / "loadavg");
  Sample(30);
  EXPECT_EQ(Delay(), 10);
  EXPECT_FALSE(getLoadAvgSample((dir_ / "loadavg").string()));
}

}  // namespace
}  // namespace processors
