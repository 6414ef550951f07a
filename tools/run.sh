#!/bin/sh
# Runs the appliance for development: the controller simulator in a sandbox
# root, whatever programs the build tree holds, the API server and the
# reverse proxy in front of it. Ctrl-C (or SIGTERM) stops everything.
#
#   tools/run.sh <build-dir>
#
# Environment:
#   APPLIANCE_SANDBOX         sandbox root (default <source>/.sandbox)
#   APPLIANCE_ADMIN_PASSWORD  password of the demo admin profile
#                             (default: generated and printed)
#   APPLIANCE_HTTP_PORT       port of the reverse proxy (default 8080)
#   APPLIANCE_HTTPS_PORT      its TLS port with the device certificate (default 8443)
#   PUBSITE_FTP_PORT          port of the local FTP server that pubsite
#                             publishes to (default 2121)
#   APPLIANCE_CAMERA_PORT     port of the camera stand-in (default 8090)
#   METRICSD_PORT             port of the metrics exporter on 127.0.0.1 (default 9120)
#   APPLIANCE_METRICS_PASSWORD  password of the scrape user "prometheus"
#                             (default: generated and printed once, when no
#                             credential is stored in the sandbox yet)
set -eu

src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build}
if [ ! -d "$build" ]; then
  echo "run.sh: no build directory $build (run 'make build' first)" >&2
  exit 1
fi
build=$(cd "$build" && pwd)
root=${APPLIANCE_SANDBOX:-$src/.sandbox}
http_port=${APPLIANCE_HTTP_PORT:-8080}
https_port=${APPLIANCE_HTTPS_PORT:-8443}
mkdir -p "$root/var/log" "$root/bin" "$root/upgrades/current" "$root/voice/custom"
root=$(cd "$root" && pwd)
# Proxy workers run as nobody when started as root and must pass through.
chmod 711 "$root"

# The appliance's own system programs (clock sync, hardware clock, factory
# reset, SNMP agent check) do not exist here: stand-ins that only log their
# arguments to var/log/system-commands.log, unless something real is in place.
for p in /nolt/sbin/sync-qel-clock /nolt/sbin/ResetToDefaults /nolt/sbin/check_snmpd /sbin/hwclock; do
  [ -e "$root$p" ] && continue
  mkdir -p "$root$(dirname "$p")"
  cat > "$root$p" <<STANDIN
#!/bin/sh
# run.sh stand-in for $p: it only logs.
printf '%s\\n' "$p \$*" >> "$root/var/log/system-commands.log"
STANDIN
  chmod 755 "$root$p"
done

# The first executable called $1 in the build tree.
find_program() {
  for c in "$build/$1" "$build/bin/$1" "$build/$1/$1" "$build/tools/molvosim/$1" \
           "$build/pcservers/$1" "$build/pcservers/$1/$1" "$build/varstore/$1"; do
    if [ -f "$c" ] && [ -x "$c" ]; then echo "$c"; return 0; fi
  done
  find "$build" -name CMakeFiles -prune -o -type f -name "$1" -perm -u+x -print 2>/dev/null | head -n 1
}

pids=""
cleanup() {
  trap - INT TERM EXIT
  echo
  echo "run.sh: stopping"
  # Newest first: proxy, API server, then the simulator (which stops its
  # children and removes the segment).
  for pid in $pids; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in $pids; do
    wait "$pid" 2>/dev/null || true
  done
  echo "run.sh: stopped"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

molvosim=$(find_program molvosim)
if [ -z "$molvosim" ]; then
  echo "run.sh: molvosim not built in $build" >&2
  exit 1
fi

children=""
started=""
for name in pcprog pcstatus nodelink pubsite; do
  p=$(find_program "$name")
  if [ -n "$p" ]; then
    children="$children --child $name=$p"
    started="$started $name"
  fi
done

# The real record commands replace the simulator's recording stand-ins.
shmem_save=$(find_program shmem_save)
if [ -n "$shmem_save" ]; then
  children="$children --record-commands $(dirname "$shmem_save")"
fi

export APPLIANCE_ROOT="$root"
# pubsite publishes to the local FTP server started below.
export PUBSITE_FTP_PORT="${PUBSITE_FTP_PORT:-2121}"
camera_port=${APPLIANCE_CAMERA_PORT:-8090}
sim_out="$root/var/log/molvosim.out"
: > "$sim_out"
chmod 600 "$sim_out"
nodesim="$src/tools/nodesim/nodesim.py"
# The controller's event and data logs, with a day of past moments for the charts.
sim_opts="--clear-updates --write-logs --log-history 24"
case " $started " in
  *" nodelink "*)
    # The demo's nodes 1-3 are played by the node simulator through
    # nodelink; its store file names them so they sign on as the demo's
    # known units rather than as new nodes.
    /usr/bin/python3 "$nodesim" --demo --write-store "$root/nolt/conf/stt_table_file"
    sim_opts="$sim_opts --nodes-via-link"
    ;;
esac
# shellcheck disable=SC2086
"$molvosim" --root "$root" $sim_opts $children >> "$sim_out" 2>&1 &
pids="$!"

i=0
until grep -q "molvosim: ready" "$sim_out"; do
  if ! kill -0 "$pids" 2>/dev/null; then
    echo "run.sh: molvosim failed:" >&2
    cat "$sim_out" >&2
    exit 1
  fi
  i=$((i + 1))
  if [ $i -gt 200 ]; then
    echo "run.sh: molvosim did not get ready" >&2
    exit 1
  fi
  sleep 0.1
done

# The publisher's peers: an FTP server receiving the pages and pictures, a
# camera stand-in, and the publishing settings in the image.
published=""
case " $started " in
  *" pubsite "*)
    /usr/bin/python3 "$src/tools/standins/publish_peers.py" "$root" "$molvosim" "$PUBSITE_FTP_PORT" \
      "$camera_port" > "$root/var/log/publish-peers.out" 2>&1 &
    pids="$! $pids"
    i=0
    until grep -q "publish peers:" "$root/var/log/publish-peers.out" 2>/dev/null; do
      i=$((i + 1))
      if [ $i -gt 100 ]; then
        echo "run.sh: the FTP server and camera stand-in did not start:" >&2
        cat "$root/var/log/publish-peers.out" >&2
        break
      fi
      sleep 0.1
    done
    published="$root/published/site"
    ;;
esac

case " $started " in
  *" nodelink "*)
    /usr/bin/python3 "$nodesim" --demo --interval 5 > "$root/var/log/nodesim.out" 2>&1 &
    pids="$! $pids"
    started="$started nodesim"
    ;;
esac

apiserver=$(find_program apiserver)
if [ -n "$apiserver" ]; then
  # The API server reads the command schema from its working directory.
  if [ -f "$src/libapicore/schema/schema.json" ]; then
    cp "$src/libapicore/schema/schema.json" "$root/schema.json"
  fi
  (cd "$root" && exec "$apiserver") > "$root/var/log/apiserver.out" 2> "$root/var/log/apiserver.err" &
  pids="$! $pids"
  started="$started apiserver"
fi

# The metrics exporter, read-only on the image, behind the TLS server.
metrics=""
metrics_note=""
metricsd=$(find_program metricsd)
if [ -n "$metricsd" ]; then
  metrics_port=${METRICSD_PORT:-9120}
  if [ -n "${APPLIANCE_METRICS_PASSWORD:-}" ] || [ ! -e "$root/nolt/etc/metricsd.credential" ]; then
    metrics_password=${APPLIANCE_METRICS_PASSWORD:-$(openssl rand -hex 12)}
    printf '%s\n' "$metrics_password" | "$metricsd" --set-credential prometheus > /dev/null
    if [ -n "${APPLIANCE_METRICS_PASSWORD:-}" ]; then
      metrics_note="user prometheus, password from \$APPLIANCE_METRICS_PASSWORD"
    else
      metrics_note="user prometheus, password $metrics_password (generated)"
    fi
  else
    metrics_note="user prometheus as stored before (set a new one: $metricsd --set-credential USER)"
  fi
  "$metricsd" --port "$metrics_port" > "$root/var/log/metricsd.out" 2>&1 &
  pids="$! $pids"
  started="$started metricsd"
  metrics="127.0.0.1:$metrics_port"
fi

prefix="$root/var/nginx"
mkdir -p "$prefix/tmp"
chmod 755 "$prefix"
user_line=""
if [ "$(id -u)" = 0 ]; then user_line="user nobody nogroup;"; fi
# The web console is served from a copy inside the sandbox, which the
# proxy's workers can read wherever the source tree lives.
"$src/tools/install_webconsole.sh" "$src" "$prefix/www"
sed -e "s#@PREFIX@#$prefix#g" -e "s#@LISTEN@#127.0.0.1:$http_port#g" \
    -e "s#@API@#127.0.0.1:8888#g" -e "s#@USER_LINE@#$user_line#g" \
    -e "s#@WEBROOT@#$prefix/www#g" \
    "$src/tools/nginx/nginx.conf.in" > "$prefix/nginx.conf"
nginx=$(command -v nginx || echo /usr/sbin/nginx)
tls=""
if [ -x "$nginx" ]; then
  # The device certificate (a first one is made when none exists), the TLS
  # server and the reload command the API uses after applying certificates.
  if "$src/tools/nginx/tls_setup.sh" "$root" "$prefix" "127.0.0.1:$https_port" 127.0.0.1:8888 $metrics; then
    tls=1
  else
    echo "run.sh: TLS set-up failed; serving plain HTTP only" >&2
    rm -f "$prefix/tls-server.conf"
  fi
  "$nginx" -p "$prefix/" -c "$prefix/nginx.conf" > "$root/var/log/nginx.out" 2>&1 &
  pids="$! $pids"
  started="$started nginx"
else
  echo "run.sh: nginx not found; the API is only reachable on 127.0.0.1:8888" >&2
fi

# Announce the addresses once they answer (up to 10 s each).
wait_port() {
  /usr/bin/python3 - "$1" "$2" <<'PY'
import socket, sys, time
deadline = time.monotonic() + 10
while True:
    try:
        socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=1).close()
        break
    except OSError:
        if time.monotonic() > deadline:
            sys.exit("run.sh: %s is not listening on port %s" % (sys.argv[2], sys.argv[1]))
        time.sleep(0.1)
PY
}
case " $started " in *" apiserver "*) wait_port 8888 apiserver || true ;; esac
case " $started " in *" nginx "*) wait_port "$http_port" nginx || true ;; esac

echo
echo "Appliance running in sandbox $root"
echo "  started:$started"
echo "  $(grep -m1 'segment id' "$sim_out" | sed 's/^molvosim: //')"
echo "  web console:       http://127.0.0.1:$http_port/ (log in as the admin below)"
echo "  WebSocket API:     ws://127.0.0.1:$http_port/api (reverse proxy; apiserver itself on 127.0.0.1:8888)"
if [ -n "$tls" ]; then
  echo "  over TLS:          wss://127.0.0.1:$https_port/api (device certificate $root/etc/nginx/ssl/device/qelnolt.crt,"
  echo "                     signed by the CA $root/etc/nginx/ssl/ca/qelnoltCA.crt)"
  if [ -n "$metrics" ]; then
    echo "  Prometheus scrape: https://127.0.0.1:$https_port/metrics (basic auth: $metrics_note)"
  fi
fi
echo "  PC programming:    127.0.0.1:9000, PC status 127.0.0.1:9001, nodes 127.0.0.1:9002 (when running)"
echo "  local services:    programming file 127.0.0.1:4002, node flash 127.0.0.1:4003 (stand-ins)"
grep -m1 'admin user:' "$sim_out" | sed 's/^molvosim: /  /'
if grep -q 'admin password (generated):' "$sim_out"; then
  grep -m1 'admin password (generated):' "$sim_out" | sed 's/^molvosim: /  /'
else
  echo "  admin password:    from \$APPLIANCE_ADMIN_PASSWORD"
fi
if [ -n "$published" ]; then
  echo "  published pages:   $published (FTP 127.0.0.1:$PUBSITE_FTP_PORT; first upload a minute after start)"
fi
echo "  logs:              $root/var/log (molvosim.out, supervisor.log, dispatcher-events.log, nodelink.out, nodesim.out, ...)"
echo "Press Ctrl-C to stop."

# Waits until a signal arrives or the simulator ends.
sim_pid=${pids##* }
while kill -0 "$sim_pid" 2>/dev/null; do
  sleep 1 &
  wait $! 2>/dev/null || true
done
echo "run.sh: molvosim ended" >&2
