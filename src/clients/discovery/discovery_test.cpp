// Unit tests of the discovery package that need no directory server: the dotted-name forms,
// the directory client's configuration, the credential tool runner, the configuration
// record's JSON forms and the certificate name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "clients/discovery/agt_kiv_info.h"
#include "clients/discovery/discovery.h"
#include "clients/discovery/fdn.h"
#include "clients/discovery/run_bin.h"
#include "clients/discovery/tls_files.h"
#include "clients/discovery/ydq_conf.h"

namespace discovery {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Gives each test its own empty directory tree and points KIV_ROOT at it. Code that reads machine
// paths (ydq.conf, certificates, trusted roots) then finds them under this root, as the tests'
// root_ + absolute path writes show.
class TempRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/discovery-test-XXXXXX";
    // mkdtemp fills in the XXXXXX of the template in place and returns a pointer into it, so root_
    // copies the final name.
    root_ = ::mkdtemp(tmpl);
    ::setenv("KIV_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("KIV_ROOT");
    // Removes the whole tree, including files a test wrote or a tool generated.
    fs::remove_all(root_);
  }
  // Creates any missing parent folders, writes the text byte for byte, then sets the mode: 0644 by
  // default, 0755 for the shell script run as a tool. Returns the full path.
  std::string Write(const std::string& rel, const std::string& text, fs::perms mode = fs::perms(0644)) {
    const std::string path = root_ + rel;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
    fs::permissions(path, mode);
    return path;
  }
  std::string root_;
};

// In the fourth case the split falls on the "b" right after the backslash pair and the dot, so
// that character ends up in neither part.
TEST(SplitFDN, SplitsAtUnescapedDotsAndDropsTheTree) {
  struct Case {
    std::string fdn;
    std::vector<std::string> parts;
  } cases[] = {
      {".CN=srv1.OU=sys.O=org.T=TREE.", {"CN=srv1", "OU=sys", "O=org"}},
      {".CN=SRV1.OU=sys.O=org.T=TREE.", {"CN=SRV1", "OU=sys", "O=org"}},
      {".CN=a\\.b.O=org.T=T.", {"CN=a\\.b", "O=org"}},         // an escaped dot stays inside
      {".CN=a\\\\.bO=org.T=T.", {"CN=a\\\\.", "O=org"}},       // after "\\." the next position splits too
      {".O=org.T=T", {"O=org"}},                                // text after the last dot is dropped
      {".O=org.", {"O=org"}},                                   // a single part is kept
      {"", {}},
      {".", {}},
  };
  // Prints the input on a mismatch, so a failing case can be told apart.
  for (const Case& c : cases) EXPECT_EQ(SplitFDN(c.fdn), c.parts) << c.fdn;
}

// DottedName and LdapForm together give the round trip from the three configuration values to the
// LDAP name.
TEST(SplitFDN, LdapFormJoinsThePartsWithCommas) {
  const std::string dotted = DottedName("SRV1", "OU=sys.O=org", "TREE");
  EXPECT_EQ(dotted, ".CN=SRV1.OU=sys.O=org.T=TREE.");
  EXPECT_EQ(LdapForm(dotted), "CN=SRV1,OU=sys,O=org");
}

// The cases fix a line-based reading. A line holding the key anywhere counts, even commented out
// or prefixed, and the last such line wins. Text after "=" is kept with its blanks. A trailing
// "\r" is removed. A final line needs no line end.
TEST(YdqConf, TakesTheValuesAsTheLinesGiveThem) {
  struct Case {
    const char* name;
    std::string text;
    YdqValues want;
  } cases[] = {
      {"plain", "ydq.server-name=SRV1\nydq.server-context=OU=sys.O=org\nbase.tree-name=TREE\n",
       {"SRV1", "OU=sys.O=org", "TREE"}},
      {"a commented-out line later overrides", "ydq.server-name=SRV1\n#ydq.server-name=OLD\n", {"OLD", "", ""}},
      {"blanks around the equals sign stay", "ydq.server-name = SRV1\n", {" SRV1", "", ""}},
      {"the server name ends at a second equals sign", "x.ydq.server-name=SRV1=junk\n", {"SRV1", "", ""}},
      {"context keeps everything after the first equals sign", "ydq.server-context=OU=a.O=b\r\n", {"", "OU=a.O=b", ""}},
      {"a matching line without equals sign is passed over", "ydq.server-name=SRV1\nydq.server-name\n",
       {"SRV1", "", ""}},
      {"last line without line end", "base.tree-name=T", {"", "", "T"}},
  };
  for (const Case& c : cases) {
    const YdqValues got = ParseYdqConf(c.text);
    EXPECT_EQ(got.server_name, c.want.server_name) << c.name;
    EXPECT_EQ(got.server_context, c.want.server_context) << c.name;
    EXPECT_EQ(got.tree_name, c.want.tree_name) << c.name;
  }
}

// Writes a complete ydq.conf where Ombr looks for it and checks each name derived from it.
// GetServerCxt returns an Error whose false value means success.
TEST_F(TempRoot, OmbrReadsTheServerContext) {
  Write("/etc/opt/tolvar/ombrelane/conf/ydq.conf",
        "ydq.server-name=SRV1\nydq.server-context=OU=sys.O=org\nbase.tree-name=TREE\n");
  Ombr ombr;
  ASSERT_FALSE(ombr.GetServerCxt());
  EXPECT_EQ(ombr.ServerFDN, ".CN=SRV1.OU=sys.O=org.T=TREE.");
  EXPECT_EQ(*ombr.GetHostName(), "SRV1");
  EXPECT_EQ(*ombr.GetFdnLdapFormat(), "CN=SRV1,OU=sys,O=org");
}

// With no file, loading the context fails with the open error, and both getters report empty
// values because nothing was loaded. A file missing server-context fails with the combined
// message.
TEST_F(TempRoot, OmbrReportsAMissingOrIncompleteConfiguration) {
  Ombr ombr;
  EXPECT_THAT(ombr.GetServerCxt().Text(),
              HasSubstr("Failed to get server FDN from ydq.conf, file open error = open "));
  EXPECT_EQ(ombr.GetFdnLdapFormat().error().Text(), "FDN is empty");
  EXPECT_EQ(ombr.GetHostName().error().Text(), "Host name is empty");

  Write("/etc/opt/tolvar/ombrelane/conf/ydq.conf", "ydq.server-name=SRV1\nbase.tree-name=TREE\n");
  EXPECT_EQ(ombr.GetServerCxt().Text(),
            "Failed to get server FDN from ydq.conf, unable to find server-name, server-context, and tree-name "
            "(one or more)");
}

// Replaces the directory lookup with fixed answers. GetKIVinfo returns whatever `info` holds and
// counts its calls, so a test can show the directory was not searched.
class FakeLookup final : public ServerInfo {
 public:
  base::Result<OmbrCxtKivInfo> GetKIVinfo() override {
    ++kiv_calls;
    return info;
  }
  base::Result<std::string> GetFdnLdapFormat() override { return std::string("CN=s,O=o"); }
  base::Result<std::string> GetHostName() override { return std::string("s"); }
  base::Error GetServerCxt() override { return {}; }
  OmbrCxtKivInfo info;
  int kiv_calls = 0;
};

TEST_F(TempRoot, DiscoveryTakesAnExplicitServerWithoutSearching) {
  FakeLookup lookup;
  auto info = DiscoveryMyKIV("10.0.0.9:8443", lookup);
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(lookup.kiv_calls, 0);
  EXPECT_THAT(info->ConfigServers, ElementsAre("10.0.0.9:8443"));
  EXPECT_EQ(info->Fdn, "CN=s,O=o");
  EXPECT_EQ(info->ServerName, "");  // no certificate under this root
}

// An empty list from the entry is an error. Once the entry lists servers, they are taken in their
// order.
TEST_F(TempRoot, DiscoveryRefusesAnEmptyServerList) {
  FakeLookup lookup;
  auto info = DiscoveryMyKIV("", lookup);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().Text(), "kivinfo lists no configuration server");
  lookup.info.configServers = {"a:1", "b:2"};
  EXPECT_THAT(DiscoveryMyKIV("", lookup)->ConfigServers, ElementsAre("a:1", "b:2"));
}

// %v goes through GoFormat without the plus flag, so fields are unnamed and the list prints in
// brackets.
TEST(KivInfo, PrintsAsOneRecord) {
  KivInfo info{{"a:1", "b"}, "kivagent.test", "CN=s,O=o"};
  EXPECT_EQ(base::Sprintf("%v", info), "{[a:1 b] kivagent.test CN=s,O=o}");
}

// Keys match without regard to case, and unknown keys are ignored. A missing list gives an empty
// one. A string where a list belongs, or text that is not JSON, is a decode failure.
TEST(KivHostInfo, DecodesTheServerList) {
  EXPECT_THAT(DecodeKivHostInfo(R"({"configServers":["h1:1","h2"]})")->configServers, ElementsAre("h1:1", "h2"));
  EXPECT_THAT(DecodeKivHostInfo(R"({"CONFIGSERVERS":["x"],"other":1})")->configServers, ElementsAre("x"));
  EXPECT_TRUE(DecodeKivHostInfo(R"({})")->configServers.empty());
  EXPECT_FALSE(DecodeKivHostInfo(R"({"configServers":"h1"})"));
  EXPECT_FALSE(DecodeKivHostInfo("not json"));
}

// The script answers by argument and always exits with 3, so a non-zero status alone does not fail
// RunBin. With a prefix, lines lacking it or a dot are passed over, and "key=a.b.c" yields ".b.c".
// With an empty prefix the first line comes back without its "\r". No output, or no matching line,
// gives "String not found".
TEST_F(TempRoot, RunBinReturnsTheLineAskedFor) {
  const std::string tool = Write("/tool", R"(#!/bin/sh
case "$1" in
  two) printf 'first\r\nsecond\n' ;;
  prefixed) printf 'nodot here\nkey no-dot\nkey=a.b.c\nkey=x.y\n' ;;
  unterminated) printf 'only' ;;
  silent) ;;
  flood) echo first; yes flood | head -c 1000000 ;;
esac
exit 3
)", fs::perms(0755));
  struct Case {
    std::string prefix, arg;
    std::optional<std::string> want;  // nullopt: "String not found"
  } cases[] = {
      {"", "two", "first"},
      {"key", "prefixed", ".b.c"},
      {"", "unterminated", "only"},
      {"", "silent", std::nullopt},
      {"absent", "prefixed", std::nullopt},
      {"", "flood", "first"},  // the rest of a long output does not block the wait
  };
  for (const Case& c : cases) {
    auto got = RunBin(c.prefix, tool, {c.arg});
    if (c.want) {
      ASSERT_TRUE(got) << c.arg << ": " << got.error().Text();
      EXPECT_EQ(*got, *c.want) << c.arg;
    } else {
      ASSERT_FALSE(got) << c.arg;
      EXPECT_EQ(got.error().Text(), "String not found") << c.arg;
    }
  }
}

TEST_F(TempRoot, RunBinReportsAProgramThatCannotStart) {
  // A program that cannot be started is reported in the Go-style "fork/exec" form with the full
  // path.
  auto got = RunBin("", root_ + "/missing", {"username"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "fork/exec " + root_ + "/missing: no such file or directory");
}

// With no certificate, or a file with no PEM block, the name is empty while ServerCertName fails.
// A self-signed certificate made with the openssl command-line tool then yields its CN. The O
// component is ignored.
TEST_F(TempRoot, ServerNameIsTheCertificateCommonNameOrEmpty) {
  EXPECT_EQ(GetServerName(), "");
  Write("/etc/ssl/servercerts/servercert.pem", "no pem here\n");
  EXPECT_EQ(GetServerName(), "");
  EXPECT_FALSE(ServerCertName());
  const std::string dir = root_ + "/etc/ssl/servercerts";
  ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + dir +
                         "/serverkey.pem -out " + dir + "/servercert.pem -subj '/O=x/CN=filer1.example' -days 1 "
                         "2>/dev/null")
                            .c_str()),
            0);
  EXPECT_EQ(GetServerName(), "filer1.example");
}

// A missing folder fails. A file that is not a certificate is passed over. A subfolder makes
// loading fail.
TEST_F(TempRoot, TrustedRootsFailOnAnUnreadableEntry) {
  EXPECT_FALSE(LoadTrustedRoots());  // no folder
  Write("/etc/opt/tolvar/certs/notes.txt", "not a certificate\n");
  EXPECT_TRUE(LoadTrustedRoots());
  fs::create_directories(root_ + "/etc/opt/tolvar/certs/sub");
  EXPECT_FALSE(LoadTrustedRoots());
}

// ---- the configuration record ----

constexpr const char* kFullConfig =
    R"({"Agi":{"version":3,"fdn":"CN=s,O=o","useinsecure":"no"},)"
    R"("Asi":{"version":4,"fdn":"CN=s,O=o","id":"42","gatewayservers":["gw:8443","gw2"],"dataservers":[],)"
    R"("agentisenabled":"yes","agtport":"65300","rcagtport":"65301","scanport":"9000","throttleenabled":"no",)"
    R"("throttleduration":5,"Throttlefilelimit":100,"IsOfflineModeActive":"false","loglvl":"info"}})";

// Decoding then encoding gives the same bytes: key order, mixed-case keys such as
// Throttlefilelimit, and the difference between [] and a missing list all survive.
TEST(AgtKivInfo, ReadAndWrittenAgainKeepsItsBytes) {
  AgtKivInfo cfg;
  ASSERT_FALSE(DecodeAgtKivInfo(kFullConfig, cfg));
  EXPECT_EQ(cfg.Asi.GatewayServers, (TextList{"gw:8443", "gw2"}));
  EXPECT_TRUE(cfg.Asi.DataServers.empty());
  EXPECT_FALSE(cfg.Asi.DataServers.null);
  EXPECT_EQ(cfg.Asi.Throttlefilelimit, 100);
  EXPECT_EQ(EncodeAgtKivInfo(cfg), kFullConfig);
}

// Default lists carry the null flag and are written as null, not [].
TEST(AgtKivInfo, AnEmptyRecordWritesNullLists) {
  EXPECT_EQ(EncodeAgtKivInfo({}),
            R"({"Agi":{"version":0,"fdn":"","useinsecure":""},"Asi":{"version":0,"fdn":"","id":"",)"
            R"("gatewayservers":null,"dataservers":null,"agentisenabled":"","agtport":"","rcagtport":"",)"
            R"("scanport":"","throttleenabled":"","throttleduration":0,"Throttlefilelimit":0,)"
            R"("IsOfflineModeActive":"","loglvl":""}})");
}

// Every key here differs in case from its field name. "isoffline" is only a prefix of a key, so it
// fills nothing.
TEST(AgtKivInfo, KeysMatchWithoutCaseAndUnknownKeysFillNothing) {
  AgtKivInfo cfg;
  ASSERT_FALSE(DecodeAgtKivInfo(
      R"({"asi":{"throttlefilelimit":7,"ISOFFLINEMODEACTIVE":"yes","isoffline":"x","AgtPort":"1","LOGLVL":"debug"},)"
      R"("AGI":{"Version":2}})",
      cfg));
  EXPECT_EQ(cfg.Asi.Throttlefilelimit, 7);
  EXPECT_EQ(cfg.Asi.IsOfflineModeActive, "yes");
  EXPECT_EQ(cfg.Asi.AgtPort, "1");
  EXPECT_EQ(cfg.Asi.LogLvl, "debug");
  EXPECT_EQ(cfg.Agi.Version, 2);
}

// A null value acts like an absent key. Only scanport changes.
TEST(AgtKivInfo, AbsentAndNullKeysLeaveFieldsAsTheyWere) {
  AgtKivInfo cfg;
  cfg.Asi.AgtPort = "65300";
  cfg.Asi.GatewayServers = {"old"};
  ASSERT_FALSE(DecodeAgtKivInfo(R"({"Asi":{"agtport":null,"scanport":"1"}})", cfg));
  EXPECT_EQ(cfg.Asi.AgtPort, "65300");
  EXPECT_EQ(cfg.Asi.GatewayServers, TextList{"old"});
  EXPECT_EQ(cfg.Asi.ScanPort, "1");
}

// Errors use the Go encoding/json wording and type names. Decoding is all or nothing: in the first
// case scanport "1" comes before the bad version, yet ScanPort still holds "keep".
TEST(AgtKivInfo, AWrongTypeFailsAndLeavesTheRecordUnchanged) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"Asi":{"scanport":"1","version":"3"}})",
       "json: cannot unmarshal string into Go struct field AgtSpecInfo.Asi.version of type int"},
      {R"({"Asi":{"version":1.5}})", "json: cannot unmarshal number 1.5 into Go struct field AgtSpecInfo.Asi.version of type int"},
      {R"({"Asi":{"gatewayservers":"gw"}})",
       "json: cannot unmarshal string into Go struct field AgtSpecInfo.Asi.gatewayservers of type []string"},
      {R"({"Agi":[]})", "json: cannot unmarshal array into Go struct field AgtKivInfo.Agi of type discovery.AgtGlobalInfo"},
      {R"([1])", "json: cannot unmarshal array into Go value of type discovery.AgtKivInfo"},
  };
  for (const Case& c : cases) {
    AgtKivInfo cfg;
    cfg.Asi.ScanPort = "keep";
    base::Error err = DecodeAgtKivInfo(c.json, cfg);
    ASSERT_TRUE(err) << c.json;
    EXPECT_EQ(err.Text(), c.error);
    EXPECT_EQ(cfg.Asi.ScanPort, "keep") << c.json;
  }
  AgtKivInfo cfg;
  // Truncated JSON is an error too.
  EXPECT_TRUE(DecodeAgtKivInfo("{", cfg));
}

// Equality takes the null flag into account, so a null list and an empty list differ.
TEST(AgtKivInfo, ListsCompareWithTheirNullness) {
  TextList null_list, empty_list;
  empty_list.null = false;
  EXPECT_NE(null_list, empty_list);
  EXPECT_EQ((TextList{"a"}), (TextList{"a"}));
  EXPECT_NE((TextList{"a"}), (TextList{"a", "b"}));
}

// FieldTexts returns name/value pairs in field declaration order: 14 for Asi, 3 for Agi. Lists
// print as "[a b]" and an empty list as "[]". Names are the C++ field names, e.g.
// AllowDataInSecure for the "useinsecure" key.
TEST(AgtKivInfo, FieldTextsFollowTheRecordOrder) {
  AgtKivInfo cfg;
  ASSERT_FALSE(DecodeAgtKivInfo(kFullConfig, cfg));
  const auto asi = FieldTexts(cfg.Asi);
  ASSERT_EQ(asi.size(), 14u);
  EXPECT_STREQ(asi[3].name, "GatewayServers");
  EXPECT_EQ(asi[3].value, "[gw:8443 gw2]");
  EXPECT_EQ(asi[4].value, "[]");
  EXPECT_STREQ(asi[13].name, "LogLvl");
  const auto agi = FieldTexts(cfg.Agi);
  ASSERT_EQ(agi.size(), 3u);
  EXPECT_STREQ(agi[2].name, "AllowDataInSecure");
  EXPECT_EQ(agi[0].value, "3");
}

}  // namespace
}  // namespace discovery
