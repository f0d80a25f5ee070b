// discovery/fdn.h: the server's full dotted name (".CN=srv1.OU=sys.O=org.T=TREE.") and its
// LDAP form ("CN=srv1,OU=sys,O=org").
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace discovery {

// Splits a dotted name into its parts, without the tree part. The leading dot is skipped; a
// dot is a separator unless a backslash precedes it, and the position right after an escaped
// backslash and a dot ("\\." before it) is a separator too. Escapes stay in the parts; text
// after the last separator is dropped; of two or more parts the last (the tree) is dropped.
std::vector<std::string> SplitFDN(std::string_view fdn);

// The parts of SplitFDN joined with ",".
std::string LdapForm(std::string_view fdn);

// The dotted name made of the three values of the directory client's configuration:
// ".CN=<server>." + context + ".T=<tree>.".
std::string DottedName(std::string_view server, std::string_view context, std::string_view tree);

}  // namespace discovery
