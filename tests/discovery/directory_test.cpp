// Discovery against a real directory server (slapd) in a private network namespace: the
// upward search, LDAPS and the StartTLS fallback with their certificate checks, the proxy
// credentials.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "clients/discovery/discovery.h"
#include "clients/discovery/ldap_conn.h"
#include "clients/discovery/ombr.h"
#include "testbed/harness/network.h"
#include "testbed/slapd/harness.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Set once in main before any test runs; while it is false, every test skips in SetUp, because the
// directory listens on fixed ports that only a private network namespace keeps apart.
bool g_private_network = false;

// The value the directory stores in the attribute; the tests expect ConfigServers in this order,
// one entry with a port and one without.
constexpr const char* kInfo = R"({"configServers":["10.1.1.1:8443","10.1.1.2"]})";

// Each test gets its own temporary root, exported as KIV_ROOT so discovery reads the agent files
// from there; dir_ owns the running directory and stops it when it is reset or destroyed.
class DirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_private_network) GTEST_SKIP() << "needs root and a private network namespace";
    // mkdtemp fills the XXXXXX in place and returns the same buffer, which root_ then copies.
    char tmpl[] = "/tmp/discovery-root-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    ::setenv("KIV_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("KIV_ROOT");
    // root_ stays empty when SetUp skipped before mkdtemp, so there is nothing to remove.
    if (!root_.empty()) fs::remove_all(root_);
  }
  // A directory with the attribute on holder, and the agent's files pointing at it.
  void StartDirectory(const std::string& holder, slapdtest::Options options = {}) {
    // holder is the level that carries the attribute; an empty holder puts it on no level.
    dir_ = slapdtest::Directory::Start(options, slapdtest::ServerTree("localhost", holder, kInfo));
    // The agent files name server localhost in context OU=sys.O=org on tree TREE, so the upward
    // search can start at most three levels: CN=localhost, OU=sys and O=org.
    dir_->InstallAgentFiles(root_, "localhost", "OU=sys.O=org", "TREE");
  }
  std::string root_;
  std::unique_ptr<slapdtest::Directory> dir_;
};

// The search starts at the server object and climbs one level per miss, so the three recorded
// bases run from lowest to highest.
TEST_F(DirectoryTest, TheAttributeOnlyOnTheOrganisationIsFoundByTheThirdSearch) {
  StartDirectory("O=org");
  discovery::Ombr ombr;
  auto info = discovery::DiscoveryMyKIV("", ombr);
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_THAT(info->ConfigServers, ElementsAre("10.1.1.1:8443", "10.1.1.2"));
  EXPECT_EQ(info->Fdn, "CN=localhost,OU=sys,O=org");
  EXPECT_EQ(info->ServerName, "kivagent.test");
  EXPECT_THAT(ombr.KivInfo.configServers, ElementsAre("10.1.1.1:8443", "10.1.1.2"));
  EXPECT_THAT(dir_->Searches(), ElementsAre("cn=localhost,ou=sys,o=org", "ou=sys,o=org", "o=org"));
}

TEST_F(DirectoryTest, TheServerObjectItselfAnswersFirst) {
  StartDirectory("CN=localhost,OU=sys,O=org");
  discovery::Ombr ombr;
  auto info = discovery::DiscoveryMyKIV("", ombr);
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_THAT(dir_->Searches(), ElementsAre("cn=localhost,ou=sys,o=org"));
}

// With the attribute on no level, all three levels are searched before the error is returned.
TEST_F(DirectoryTest, NoLevelCarryingTheAttributeIsKivinfoNotFound) {
  StartDirectory("");
  discovery::Ombr ombr;
  auto info = discovery::DiscoveryMyKIV("", ombr);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().Text(), "kivinfo not found");
  EXPECT_EQ(dir_->Searches().size(), 3u);
}

TEST_F(DirectoryTest, WithoutPort636StartTlsWorksWithAGoodCertificate) {
  // With ldaps false, nothing listens on 636, so the search only succeeds through StartTLS on 389.
  StartDirectory("OU=sys,O=org", {.ldaps = false});
  discovery::Ombr ombr;
  auto info = discovery::DiscoveryMyKIV("", ombr);
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_THAT(info->ConfigServers, ElementsAre("10.1.1.1:8443", "10.1.1.2"));
  EXPECT_THAT(dir_->Searches(), ElementsAre("cn=localhost,ou=sys,o=org", "ou=sys,o=org"));
}

TEST_F(DirectoryTest, BadDirectoryCertificatesAreRefusedBeforeAnyBind) {
  struct Case {
    const char* cert;
    bool ldaps;
    const char* error;
  } cases[] = {
      {"foreign", false, "x509: "},    // StartTLS, a chain to no trusted root
      {"wrongname", false, "x509: "},  // StartTLS, another host's name
      {"foreign", true, "x509: "},     // LDAPS refused, then StartTLS refused the same way
      {"wrongname", true, "x509: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cert) + (c.ldaps ? " with 636" : " without 636"));
    // The previous case's directory must be stopped first, because the next one binds the same
    // fixed ports.
    dir_.reset();
    StartDirectory("O=org", {.cert = c.cert, .ldaps = c.ldaps});
    discovery::Ombr ombr;
    auto info = discovery::DiscoveryMyKIV("", ombr);
    ASSERT_FALSE(info);
    EXPECT_THAT(info.error().Text(), HasSubstr(c.error));
    // Zero binds and no searches show that the certificate is refused before any credentials are
    // sent.
    EXPECT_EQ(dir_->Binds(), 0);
    EXPECT_TRUE(dir_->Searches().empty());
  }
}

TEST_F(DirectoryTest, LdapsVerifiesTheCertificateNameAgainstTheServerCertificate) {
  StartDirectory("O=org", {.starttls = false});
  // The first connection succeeds with the installed server certificate; the files are then
  // reinstalled without it, and openssl writes a self-signed certificate for CN=other.test, so the
  // second connection must fail on the name check.
  ASSERT_TRUE(discovery::GetSecureLdapConnection("127.0.0.1"));
  // The same directory, but the file server's own certificate names another host.
  dir_->InstallAgentFiles(root_, "localhost", "OU=sys.O=org", "TREE", /*with_server_cert=*/false);
  ASSERT_EQ(std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + root_ +
                         "/etc/ssl/servercerts/serverkey.pem -out " + root_ +
                         "/etc/ssl/servercerts/servercert.pem -subj '/CN=other.test' -days 1 2>/dev/null")
                            .c_str()),
            0);
  auto conn = discovery::GetSecureLdapConnection("127.0.0.1");
  ASSERT_FALSE(conn);
  EXPECT_THAT(conn.error().Text(), HasSubstr("x509: "));
}

TEST_F(DirectoryTest, TheCredentialToolPrintingNothingGivesStringNotFound) {
  StartDirectory("O=org");
  // A credential tool that prints an empty user and an empty password stops discovery before it
  // binds.
  slapdtest::InstallCredentialTool(root_, "", "");
  discovery::Ombr ombr;
  auto info = discovery::DiscoveryMyKIV("", ombr);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().Text(), "String not found");
  EXPECT_EQ(dir_->Binds(), 0);
}

TEST_F(DirectoryTest, WrongCredentialsFailTheBind) {
  StartDirectory("O=org");
  slapdtest::InstallCredentialTool(root_, dir_->User(), "wrong");
  discovery::Ombr ombr;
  auto info = discovery::DiscoveryMyKIV("", ombr);
  ASSERT_FALSE(info);
  // LDAP result code 49 is invalidCredentials: the bind reaches the server and is refused.
  EXPECT_THAT(info.error().Text(), HasSubstr("LDAP Result Code 49"));
}

TEST_F(DirectoryTest, NoDirectoryAtAllIsAConnectionError) {
  slapdtest::WriteYdqConf(root_, "ydq.server-name=localhost\nydq.server-context=OU=sys.O=org\nbase.tree-name=T\n");
  // The directory is started only so that its agent files can be installed, and is then stopped;
  // LDAPS and then plain LDAP both fail, and the error names port 389.
  auto tmp = slapdtest::Directory::Start({}, slapdtest::ServerTree("localhost", "O=org", kInfo));
  tmp->InstallAgentFiles(root_, "localhost", "OU=sys.O=org", "TREE");
  tmp.reset();  // stopped: nothing listens on 636 or 389
  discovery::Ombr ombr;
  auto info = discovery::DiscoveryMyKIV("", ombr);
  ASSERT_FALSE(info);
  EXPECT_THAT(info.error().Text(), HasSubstr("dial tcp localhost:389: connection refused"));
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread: the directory's ports are fixed, so each test process has its own
  // network.
  g_private_network = testbed::EnterPrivateNetwork();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
