/*
 * Converts between the server's dotted full name and its comma-joined LDAP form. DottedName builds
 * the dotted form from the three configuration values, SplitFDN cuts it into parts, and LdapForm
 * joins those with commas.
 */
#include "clients/discovery/fdn.h"

namespace discovery {

std::vector<std::string> SplitFDN(std::string_view fdn) {
  std::vector<std::string> parts;
  std::size_t start = 1;
  for (std::size_t i = 1; i < fdn.size(); ++i) {
    const bool plain_dot = fdn[i] == '.' && fdn[i - 1] != '\\';
    const bool after_escaped_backslash = i >= 3 && fdn.substr(i - 3, 3) == "\\\\.";
    if (plain_dot || after_escaped_backslash) {
      parts.emplace_back(fdn.substr(start, i - start));
      start = i + 1;
    }
  }
  // For ".O=org.T=T." the parts are O=org and T=T, and this drops T=T. A lone part is kept.
  if (parts.size() > 1) parts.pop_back();
  return parts;
}

std::string LdapForm(std::string_view fdn) {
  const std::vector<std::string> parts = SplitFDN(fdn);
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ',';
    out += parts[i];
  }
  return out;
}

std::string DottedName(std::string_view server, std::string_view context, std::string_view tree) {
  std::string out = ".CN=";
  out += server;
  out += '.';
  out += context;
  out += ".T=";
  out += tree;
  out += '.';
  return out;
}

}  // namespace discovery
