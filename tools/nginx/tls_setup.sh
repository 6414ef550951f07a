#!/bin/sh
# TLS in front of the API for development runs and system tests.
#
#   tools/nginx/tls_setup.sh <sandbox-root> <nginx-prefix> <listen> <api> [<metrics>]
#
# 1. Makes a first CA and device certificate under <root>/etc/nginx/ssl in
#    the layout the API manages (live directories, pending directories and
#    the four links), unless a device certificate and key are already there.
# 2. Writes <prefix>/tls-server.conf: a server on <listen> with TLS that
#    serves the device certificate through its link and forwards /api to
#    <api> (the main configuration includes it). With <metrics> (the
#    exporter's address) it also forwards /metrics there, on this server only:
#    the scraper's credential travels in the encrypted request.
# 3. Installs the web server reload command the API runs when a device
#    certificate is applied (<root>/usr/local/nginx/sbin/nginx): it checks the
#    configuration with the new files first, so a pair the server cannot use
#    fails the reload instead of leaving the server on a broken set-up.
set -eu
root=$1
prefix=$2
listen=$3
api=$4
metrics=${5:-}
ssl="$root/etc/nginx/ssl"
nginx=$(command -v nginx || echo /usr/sbin/nginx)

umask 022
for side in ca device; do
  mkdir -p "$ssl/$side/public/pending" "$ssl/$side/private/pending"
  chmod 755 "$ssl" "$ssl/$side" "$ssl/$side/public" "$ssl/$side/public/pending"
  chmod 700 "$ssl/$side/private" "$ssl/$side/private/pending"
done

umask 077
if [ ! -e "$ssl/device/qelnolt.crt" ] || [ ! -e "$ssl/device/qelnolt.key" ]; then
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  if [ ! -e "$ssl/ca/qelnoltCA.crt" ] || [ ! -e "$ssl/ca/qelnoltCA.key" ]; then
    openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 \
      -subj "/O=Appliance Development/CN=Appliance Development CA" \
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
      -keyout "$ssl/ca/private/qelnoltCA.key" -out "$ssl/ca/public/qelnoltCA.crt" 2>"$tmp/log" ||
      { cat "$tmp/log" >&2; exit 1; }
    ln -sfn public/qelnoltCA.crt "$ssl/ca/qelnoltCA.crt"
    ln -sfn private/qelnoltCA.key "$ssl/ca/qelnoltCA.key"
  fi
  openssl req -new -newkey rsa:2048 -nodes -subj "/O=Appliance Development/CN=localhost" \
    -keyout "$ssl/device/private/qelnolt.key" -out "$tmp/device.csr" 2>"$tmp/log" ||
    { cat "$tmp/log" >&2; exit 1; }
  printf '%s\n' "basicConstraints=CA:FALSE" "keyUsage=critical,digitalSignature,keyEncipherment" \
    "extendedKeyUsage=serverAuth" "subjectAltName=IP:127.0.0.1,DNS:localhost" > "$tmp/ext"
  openssl x509 -req -sha256 -days 825 -in "$tmp/device.csr" -CA "$ssl/ca/qelnoltCA.crt" \
    -CAkey "$ssl/ca/qelnoltCA.key" -set_serial "0x$(openssl rand -hex 16)" -extfile "$tmp/ext" \
    -out "$ssl/device/public/qelnolt.crt" 2>"$tmp/log" || { cat "$tmp/log" >&2; exit 1; }
  ln -sfn public/qelnolt.crt "$ssl/device/qelnolt.crt"
  ln -sfn private/qelnolt.key "$ssl/device/qelnolt.key"
  chmod 600 "$ssl/ca/private/"*.key "$ssl/device/private/"*.key
  chmod 644 "$ssl/ca/public/"*.crt "$ssl/device/public/"*.crt
fi

umask 022
mkdir -p "$prefix"
metrics_location=""
metrics_zone=""
if [ -n "$metrics" ]; then
  # The exporter checks the credential itself (a deliberately slow key
  # derivation); the Authorization header passes through unchanged and the
  # access log does not show it. Guessing is held to a few tries a second
  # per address; a scraper asks once every few seconds at most.
  # Its lines name no user (no \$remote_user), as on the appliance's site.
  metrics_zone="limit_req_zone \$binary_remote_addr zone=metrics:1m rate=5r/s;
log_format metrics_log '\$remote_addr - - [\$time_local] \"\$request\" \$status \$body_bytes_sent '
                       '\"\$http_user_agent\" \$request_time';"
  metrics_location="
    location = /metrics {
        limit_req zone=metrics burst=10 nodelay;
        limit_req_status 429;
        access_log $prefix/access.log metrics_log;
        proxy_pass http://$metrics/metrics;
        proxy_set_header Host \$host;
        proxy_set_header X-Real-IP \$remote_addr;
        proxy_read_timeout 60s;
    }"
fi
cat > "$prefix/tls-server.conf" <<CONF
# Written by tools/nginx/tls_setup.sh: the API over TLS with the device certificate.
$metrics_zone
server {
    listen $listen ssl;
    server_name localhost;
    ssl_certificate $ssl/device/qelnolt.crt;
    ssl_certificate_key $ssl/device/qelnolt.key;

    location /api {
        limit_conn api_conn 256;
        limit_conn_status 429;
        proxy_pass http://$api;
        proxy_http_version 1.1;
        proxy_set_header Upgrade \$http_upgrade;
        proxy_set_header Connection "upgrade";
        proxy_set_header Host \$host;
        proxy_set_header X-Real-IP \$remote_addr;
        proxy_set_header X-Forwarded-For \$proxy_add_x_forwarded_for;
        proxy_read_timeout 3600s;
        proxy_send_timeout 3600s;
    }
$metrics_location
    # The web console, as on the plain port.
    location / {
        root $prefix/www;
        index index.html;
        charset utf-8;
        add_header X-Content-Type-Options nosniff always;
        add_header X-Frame-Options DENY always;
        add_header Referrer-Policy no-referrer always;
        add_header Content-Security-Policy "default-src 'self'; connect-src 'self'; img-src 'self' data:; frame-ancestors 'none'; base-uri 'none'; form-action 'none'" always;
        add_header Cache-Control no-cache always;
    }
}
CONF

mkdir -p "$root/usr/local/nginx/sbin"
cat > "$root/usr/local/nginx/sbin/nginx" <<WRAP
#!/bin/sh
# The web server of this sandbox (written by tools/nginx/tls_setup.sh). A
# reload first checks the configuration with the certificate files it names.
if [ "\${1:-}" = "-s" ] && [ "\${2:-}" = "reload" ]; then
  "$nginx" -p "$prefix/" -c "$prefix/nginx.conf" -t -q || exit 1
fi
exec "$nginx" -p "$prefix/" -c "$prefix/nginx.conf" "\$@"
WRAP
chmod 755 "$root/usr/local/nginx/sbin/nginx"
