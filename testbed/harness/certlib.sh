# Shell functions that make test certificates with the openssl command, in the current
# directory; sourced by the test beds' make-certs.sh scripts. Keys are fresh P-256 keys made
# for the run only; certificates are valid for two days.
#   key FILE                          a new private key
#   ca NAME SUBJECT                   NAME.key and the self-signed CA certificate NAME.pem
#   leaf NAME SUBJECT CA EXTENSIONS   NAME.key and NAME.pem signed by CA.pem/CA.key
#   server_ext SAN                    the extensions of a TLS server certificate naming SAN
#   client_ext USAGES                 the extensions of a certificate for extendedKeyUsage USAGES
# After the last leaf, `rm -f ./*.srl` removes the CA serial files.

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

client_ext() { printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=%s\n' "$1"; }
