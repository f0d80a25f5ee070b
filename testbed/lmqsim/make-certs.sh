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
dir=$1
cn=${2:-kivagent.test}
mkdir -p "$dir"
cd "$dir"

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }

ca() { # name subject
  key "$1.key"
  openssl req -x509 -new -key "$1.key" -subj "$2" -days 2 -sha256 -out "$1.pem" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
}

leaf() { # name subject ca extensions
  key "$1.key"
  openssl req -new -key "$1.key" -subj "$2" -out "$1.csr"
  printf '%s\n' "$4" >"$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -CAcreateserial -days 2 -sha256 \
    -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}

server_ext='basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=IP:127.0.0.1,DNS:localhost'

ca ca "/O=kiv test/CN=lmqsim test CA"
leaf server "/O=kiv test/CN=127.0.0.1" ca "$server_ext"
leaf client "/O=kiv test/CN=$cn" ca 'basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=clientAuth'
ca otherca "/O=elsewhere/CN=another CA"
leaf other-server "/O=elsewhere/CN=127.0.0.1" otherca "$server_ext"
rm -f ./*.srl
