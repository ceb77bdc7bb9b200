#!/usr/bin/env bash
# The loopback service's certificate, which test and benchmark builds trust
# for the fake service: made once into DIR (service.pem and its key
# service.key), kept as long as it is there.
#   tools/make-cert.sh DIR
set -euo pipefail
certs=${1:?usage: tools/make-cert.sh DIR}
mkdir -p "$certs"
if [ ! -s "$certs/service.pem" ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=127.0.0.1" \
    -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" \
    -keyout "$certs/service.key" -out "$certs/service.pem" 2>/dev/null
fi
