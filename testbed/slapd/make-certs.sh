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
dir=$1
name=${2:-kivagent.test}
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

server_ext() { printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=%s\n' "$1"; }

ca ca "/O=kiv test/CN=directory test CA"
leaf client "/O=kiv test/CN=$name" ca 'basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=clientAuth,serverAuth'
leaf ldap "/O=kiv test/CN=directory" ca "$(server_ext "DNS:$name")"
leaf wrongname "/O=kiv test/CN=$name" ca "$(server_ext "DNS:elsewhere.test")"
ca otherca "/O=elsewhere/CN=another CA"
leaf foreign "/O=elsewhere/CN=directory" otherca "$(server_ext "DNS:$name")"
rm -f ./*.srl
chmod 0644 ./*.key
