/*
 * Tests ReportStore's first-path-wins Add, its exact gob bytes and round trip, Load's merging and
 * its refusals, and many threads adding at once. A final test has two threads saving one report
 * while the main thread reads it. All files go in a temporary folder that belongs to this process.
 */
#include "clients/jex/volfmt/report.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>


namespace {

// A folder of this test process's own: another run of the same tests may write beside it.
const std::string& OwnDir() {
  // A function-local static builds the folder on first use. Its destructor removes the folder when
  // the process exits, ignoring any error.
  static const struct Folder {
    std::string path = testing::TempDir() + "/report_" + std::to_string(::getpid());
    Folder() { std::filesystem::create_directories(path); }
    ~Folder() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } folder;
  return folder.path;
}

std::string TempPath(const std::string& name) { return OwnDir() + "/" + name; }

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// Built with an explicit length of 15 because the bytes contain NULs; each expected stream below
// starts with these bytes.
const std::string kDefinition("\x0e\xff\x81\x04\x01\x02\xff\x82\x00\x01\x0c\x01\x0c\x00\x00", 15);

TEST(ReportStore, AddKeepsTheFirstPathAndResetEmpties) {
  volfmt::ReportStore store;
  EXPECT_FALSE(store.HasValues());
  store.Add("f1", "/a/");
  // This second Add for f1 is ignored, as the at("f1") check below shows.
  store.Add("f1", "/b/");
  EXPECT_TRUE(store.Contains("f1"));
  EXPECT_FALSE(store.Contains("f2"));
  EXPECT_EQ(store.Entries().at("f1"), "/a/");
  store.Reset();
  EXPECT_FALSE(store.HasValues());
}

TEST(ReportStore, SavesTheBytesGoWrites) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> entries;
    std::string bytes;
  } cases[] = {
      {"a_b", {{"a", "b"}}, kDefinition + std::string("\x08\xff\x82\x00\x01\x01\x61\x01\x62", 9)},
      {"empty", {}, kDefinition + std::string("\x04\xff\x82\x00\x00", 5)},
      {"path200", {{"f", std::string(200, 'p')}},
       kDefinition + std::string("\xff\xd0\xff\x82\x00\x01\x01\x66\xff\xc8", 10) + std::string(200, 'p')},
  };
  for (const Case& c : cases) {
    volfmt::ReportStore store;
    for (const auto& [k, v] : c.entries) store.Add(k, v);
    const std::string path = TempPath(c.name);
    // base::Error converts to true on failure, so ASSERT_FALSE requires the save to succeed.
    ASSERT_FALSE(store.Save(path)) << c.name;
    EXPECT_EQ(ReadFile(path), c.bytes) << c.name;
    volfmt::ReportStore back;
    // Loading into a fresh store checks that decoding gives back exactly the entries that were
    // saved.
    ASSERT_FALSE(back.Load(path)) << c.name;
    EXPECT_EQ(back.Entries(), c.entries) << c.name;
  }
  // The 15 shared bytes plus 9 for the one-entry map make 24.
  EXPECT_EQ(cases[0].bytes.size(), 24u);
}

TEST(ReportStore, LoadAddsToTheStoreAndFileEntriesWin) {
  const std::string path = TempPath("merge");
  WriteFile(path, kDefinition + std::string("\x08\xff\x82\x00\x01\x01\x61\x01\x62", 9));
  volfmt::ReportStore store;
  store.Add("a", "/old/");
  store.Add("z", "/z/");
  ASSERT_FALSE(store.Load(path));
  // The file's "b" replaces the store's "/old/" for a, and z, which the file lacks, stays.
  EXPECT_EQ(store.Entries(), (std::map<std::string, std::string>{{"a", "b"}, {"z", "/z/"}}));
}

TEST(ReportStore, LoadRefusesWhatIsNotAReport) {
  const std::string truncated = kDefinition + std::string("\x08\xff\x82\x00\x01\x01\x61", 7);
  // A text file, an empty file, a stream cut inside its entry, the shared prefix alone and a
  // cut-short prefix must each fail.
  for (const std::string& data : {std::string("folder1 /vol/dir\n"), std::string(), truncated,
                                  kDefinition, std::string("\x05\xff\x81\x04\x01\x02", 6)}) {
    const std::string path = TempPath("bad");
    WriteFile(path, data);
    volfmt::ReportStore store;
    EXPECT_TRUE(store.Load(path)) << data.size();
  }
  volfmt::ReportStore store;
  // A missing file fails at open.
  EXPECT_TRUE(store.Load(TempPath("missing")));
}

TEST(ReportStore, ConcurrentAddsAllLand) {
  volfmt::ReportStore store;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Keys t*1000+i with i below 500 never collide across threads, so all 4000 entries must
      // land.
      for (int i = 0; i < 500; ++i) store.Add(std::to_string(t * 1000 + i), "/d/");
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(store.Entries().size(), 4000u);
}

// Two threads saving one report take turns: every save succeeds and a reader only ever finds
// one store whole.
TEST(ReportStore, TwoSavesOfOneReportTakeTurns) {
  const std::string dir = TempPath("turns");
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/report.log";
  volfmt::ReportStore stores[2];
  std::map<std::string, std::string> want[2];
  for (int s = 0; s < 2; ++s) {
    // The two stores differ in every key and every value, so any blend of them is caught.
    for (int i = 0; i < 2000; ++i) stores[s].Add(std::to_string(s) + "-" + std::to_string(i), std::string(40, 'a' + s));
    want[s] = stores[s].Entries();
  }
  // Saved once before the threads start, so the reader never finds the report missing.
  ASSERT_FALSE(stores[0].Save(path));
  std::atomic<int> failed{0}, running{2};
  std::vector<std::thread> savers;
  for (int s = 0; s < 2; ++s) {
    savers.emplace_back([&, s] {
      for (int i = 0; i < 200; ++i)
        if (stores[s].Save(path)) ++failed;
      --running;
    });
  }
  int mixed = 0;
  while (running > 0) {
    volfmt::ReportStore seen;
    // Either a failed load or a map equal to neither store counts as mixed.
    if (seen.Load(path) || (seen.Entries() != want[0] && seen.Entries() != want[1])) ++mixed;
  }
  for (auto& t : savers) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(mixed, 0);
  // Exactly one entry means the saves left nothing beside the report.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);
}

}  // namespace
