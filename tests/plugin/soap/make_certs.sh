#!/bin/sh
# Makes the test certificates in directory $1 (never committed): a CA and, signed by it,
# a server certificate for 127.0.0.1, one that names only a DNS name, and a client
# certificate (plain key, and with its key encrypted under the pass phrase in $2); a
# second CA with a server certificate for 127.0.0.1. Each *.pem holds certificate and key.
set -eu
dir=$1
pass=$2
cd "$dir"

newkey() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$1" 2>/dev/null; }

ca() { # name
  newkey "$1.key"
  openssl req -x509 -new -key "$1.key" -subj "/CN=$1" -days 2 -out "$1.crt" 2>/dev/null
}

sign() { # name ca subject-alt-name extended-key-usage
  newkey "$1.key"
  openssl req -new -key "$1.key" -subj "/CN=$1" -out "$1.csr" 2>/dev/null
  printf 'subjectAltName=%s\nextendedKeyUsage=%s\n' "$3" "$4" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.crt" -CAkey "$2.key" -CAcreateserial -days 2 \
    -extfile "$1.ext" -out "$1.crt" 2>/dev/null
  cat "$1.crt" "$1.key" > "$1.pem"
}

ca test-ca
ca other-ca
sign server test-ca IP:127.0.0.1 serverAuth
sign server-dns test-ca DNS:soap.example.invalid serverAuth
sign server-other other-ca IP:127.0.0.1 serverAuth
sign client test-ca DNS:client.example.invalid clientAuth
openssl pkey -in client.key -aes256 -passout "pass:$pass" -out client-enc.key 2>/dev/null
cat client.crt client-enc.key > client-enc.pem
