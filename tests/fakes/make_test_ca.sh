#!/usr/bin/env bash
# Makes the certificates for a test's loopback HTTPS fakes in DIR:
#   ca.pem                         a test certificate authority
#   server.pem, server.key         signed by it, for vendor.test, localhost and 127.0.0.1
#   self-signed.pem, self-signed.key   signed by nobody, same names
#   client.pem, client.key         a client certificate signed by the CA (CN morvane-test-client)
# Further NAMEs are added to both (a fixed vendor host a test reaches through
# the client's connect-to hook, say). Every key is a fresh P-256 key: made in
# a few milliseconds where an RSA key takes a large part of a second, for a
# script that runs once for nearly every HTTPS test.
# Usage: make_test_ca.sh DIR [NAME...]   (needs Debian's openssl command)
set -euo pipefail
dir=$1
shift
mkdir -p "$dir"
cd "$dir"
names="subjectAltName=DNS:vendor.test,DNS:*.vendor.test,DNS:localhost,IP:127.0.0.1"
for name in "$@"; do names="$names,DNS:$name"; done
key=(-newkey ec -pkeyopt ec_paramgen_curve:P-256)

openssl req -x509 "${key[@]}" -nodes -days 2 -subj "/CN=Morvane test CA" \
  -keyout ca.key -out ca.pem -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req "${key[@]}" -nodes -subj "/CN=vendor.test" -keyout server.key -out server.csr 2>/dev/null
printf '%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$names" > server.ext
# `openssl x509` reads the system's trusted certificates before it signs:
# most of the script's time, and of no use to the signing.
SSL_CERT_FILE=/dev/null openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
  -extfile server.ext -out server.pem 2>/dev/null
openssl req -x509 "${key[@]}" -nodes -days 2 -subj "/CN=vendor.test" \
  -keyout self-signed.key -out self-signed.pem -addext "$names" 2>/dev/null
openssl req "${key[@]}" -nodes -subj "/CN=morvane-test-client" -keyout client.key -out client.csr 2>/dev/null
printf 'basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n' > client.ext
SSL_CERT_FILE=/dev/null openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
  -extfile client.ext -out client.pem 2>/dev/null
rm -f server.csr server.ext client.csr client.ext ca.srl
