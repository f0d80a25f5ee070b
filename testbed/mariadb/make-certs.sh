#!/usr/bin/env bash
# Makes the certificates of a database test run with the openssl command, in DIR:
#   ca.pem ca.key                 the test CA; it signs everything below
#   server.pem server.key         the database servers' certificate, for 127.0.0.1 and localhost
#   client.pem client.key         a client certificate, subject CN=kivutil.test
#   otherca.pem otherca.key       a second CA that signed none of the above
# Usage: make-certs.sh DIR
# Keys are fresh P-256 keys made for this run only; nothing here is kept in the tree.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../harness/certlib.sh"
dir=$1
mkdir -p "$dir"
cd "$dir"

ca ca "/O=kiv test/CN=database test CA"
leaf server "/O=kiv test/CN=localhost" ca "$(server_ext IP:127.0.0.1,DNS:localhost)"
leaf client "/O=kiv test/CN=kivutil.test" ca "$(client_ext clientAuth)"
ca otherca "/O=elsewhere/CN=another CA"
rm -f ./*.srl
chmod 0644 ./*.key
