#!/usr/bin/env bash
# Makes the certificates of a test run with the openssl command, in DIR:
#   ca.pem ca.key                 the test CA; it signs everything below
#   server.pem server.key         lmqsim's certificate, for 127.0.0.1 and localhost
#   client.pem client.key         the agent's client certificate, subject CN=CLIENT_CN
#   otherca.pem                   a second CA that trusts nothing of ours
#   other-server.pem other-server.key  a server certificate signed by the second CA only
# Usage: make-certs.sh DIR [CLIENT_CN]      (CLIENT_CN defaults to kivagent.test)
# Keys are fresh P-256 keys made for this run only; nothing here is kept in the tree.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../harness/certlib.sh"
dir=$1
cn=${2:-kivagent.test}
mkdir -p "$dir"
cd "$dir"

ca ca "/O=kiv test/CN=lmqsim test CA"
leaf server "/O=kiv test/CN=127.0.0.1" ca "$(server_ext IP:127.0.0.1,DNS:localhost)"
leaf client "/O=kiv test/CN=$cn" ca "$(client_ext clientAuth)"
ca otherca "/O=elsewhere/CN=another CA"
leaf other-server "/O=elsewhere/CN=127.0.0.1" otherca "$(server_ext IP:127.0.0.1,DNS:localhost)"
rm -f ./*.srl
