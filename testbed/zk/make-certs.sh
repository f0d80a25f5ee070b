#!/usr/bin/env bash
# Makes the certificates of a ZooKeeper test run with the openssl command and Java's keytool,
# in DIR:
#   ca.pem ca.key                 the test CA (the client's rootCAs/SSCert.pem)
#   client.pem client.key         the file server's own certificate (servercert/serverkey)
#   zk.pem zk.key                 the ensemble's certificate: signed by the CA, names
#                                 localhost and 127.0.0.1
#   wrongname.pem .key            signed by the CA, names another host only
#   otherca.pem otherca.key       a second CA that nothing trusts
#   foreign.pem foreign.key       names localhost and 127.0.0.1 but is signed by the second CA
#   <name>.p12                    key stores of zk, wrongname and foreign for the server,
#                                 and of client for the server's command-line client
#   trust.p12                     the server's trust store: the test CA
# The stores' password is in store.pass. Usage: make-certs.sh DIR
# Keys are fresh P-256 keys made for this run only; nothing here is kept in the tree.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../harness/certlib.sh"
dir=$1
mkdir -p "$dir"
cd "$dir"
pass=$(openssl rand -hex 12)
printf '%s' "$pass" >store.pass

ca ca "/O=kiv test/CN=ZooKeeper test CA"
leaf client "/O=kiv test/CN=kivagent.test" ca "$(client_ext clientAuth)"
leaf zk "/O=kiv test/CN=zookeeper" ca "$(server_ext "DNS:localhost,IP:127.0.0.1")"
leaf wrongname "/O=kiv test/CN=zookeeper" ca "$(server_ext "DNS:elsewhere.test")"
ca otherca "/O=elsewhere/CN=another CA"
leaf foreign "/O=elsewhere/CN=zookeeper" otherca "$(server_ext "DNS:localhost,IP:127.0.0.1")"
rm -f ./*.srl

for name in zk wrongname foreign client; do
  openssl pkcs12 -export -in "$name.pem" -inkey "$name.key" -name "$name" -out "$name.p12" -passout "pass:$pass"
done
keytool -importcert -noprompt -storetype PKCS12 -keystore trust.p12 -storepass "$pass" -alias ca -file ca.pem \
  >/dev/null 2>&1
chmod 0644 ./*.key
