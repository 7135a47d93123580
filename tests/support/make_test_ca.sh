#!/usr/bin/env bash
# A throw-away certificate authority for the TLS tests, and three server certificates signed by
# it: one for 127.0.0.1/localhost, one that names another host, and one for 127.0.0.1 that
# expired long ago.
set -euo pipefail
out="$1"
mkdir -p "$out"
cd "$out"
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 3650 \
  -subj "/CN=Kestrune Test CA" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
issue() {
  local name="$1" san="$2"
  openssl req -newkey rsa:2048 -nodes -keyout "$name.key" -out "$name.csr" -subj "/CN=$name" 2>/dev/null
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$san" > "$name.ext"
  openssl x509 -req -in "$name.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -out "$name.pem" \
    -days 3650 -extfile "$name.ext" 2>/dev/null
  rm -f "$name.csr" "$name.ext"
}
issue server "IP:127.0.0.1,DNS:localhost"
issue otherhost "DNS:other.example"

# `openssl ca` is the tool that takes a validity period in the past.
mkdir -p expired-db
: > expired-db/index.txt
echo 01 > expired-db/serial
cat > expired-db/ca.cnf <<'EOF'
[ca]
default_ca = test
[test]
database = expired-db/index.txt
serial = expired-db/serial
new_certs_dir = expired-db
default_md = sha256
policy = any
[any]
commonName = supplied
[server]
subjectAltName = IP:127.0.0.1,DNS:localhost
basicConstraints = CA:FALSE
extendedKeyUsage = serverAuth
EOF
openssl req -newkey rsa:2048 -nodes -keyout expired.key -out expired.csr -subj "/CN=expired" 2>/dev/null
openssl ca -batch -notext -config expired-db/ca.cnf -cert ca.pem -keyfile ca.key -in expired.csr \
  -out expired.pem -startdate 20200101000000Z -enddate 20200102000000Z -extensions server 2>/dev/null
rm -rf expired.csr expired-db
