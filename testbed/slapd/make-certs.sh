#!/usr/bin/env bash
# Makes the certificates of a directory test run with the openssl command, in DIR:
#   ca.pem ca.key             the test CA
#   client.pem client.key     the file server's own certificate, subject CN=NAME
#   ldap.pem ldap.key         the directory's certificate: signed by the CA, names NAME
#   wrongname.pem .key        signed by the CA, names another host only
#   otherca.pem otherca.key   a second CA that nothing trusts
#   foreign.pem foreign.key   names NAME but is signed by the second CA only
# Usage: make-certs.sh DIR [NAME]      (NAME defaults to kivagent.test)
# Keys are fresh P-256 keys made for this run only; nothing here is kept in the tree.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../harness/certlib.sh"
dir=$1
name=${2:-kivagent.test}
mkdir -p "$dir"
cd "$dir"

ca ca "/O=kiv test/CN=directory test CA"
leaf client "/O=kiv test/CN=$name" ca "$(client_ext clientAuth,serverAuth)"
leaf ldap "/O=kiv test/CN=directory" ca "$(server_ext "DNS:$name")"
leaf wrongname "/O=kiv test/CN=$name" ca "$(server_ext "DNS:elsewhere.test")"
ca otherca "/O=elsewhere/CN=another CA"
leaf foreign "/O=elsewhere/CN=directory" otherca "$(server_ext "DNS:$name")"
rm -f ./*.srl
chmod 0644 ./*.key
