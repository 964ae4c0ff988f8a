#!/bin/sh
# Benchmarks of the agent, each side by side with a standard tool in the same
# run, printed as a markdown table.
#
#   bench/run.sh [--smoke] [--runs N] [--big-runs N] [--size-mib N] [--log-entries N]
#                [--build-dir DIR]
#
# Builds a Release program with the test seams (build/bench), self-contained
# as the released one is (TOVAK_STATIC=ON), sets up an
# isolated root under /tmp, the fake backend of testing/ and an nginx of its
# own on 127.0.0.1 (HTTPS, HTTP/2), then hands over to bench/figures.py.
# --smoke: one run of each, 8 MiB instead of 1 GiB, few log entries.
# --build-dir: use the programs of an existing test-seams build instead.
set -eu
cd "$(dirname "$0")/.."
SRC="$(pwd)"

SMOKE=0 RUNS=7 BIG_RUNS=5 SIZE_MIB=1024 LOG_ENTRIES=200000 BUILD=""
while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) SMOKE=1 RUNS=1 BIG_RUNS=1 SIZE_MIB=8 LOG_ENTRIES=20000 ;;
    --runs) RUNS="$2"; shift ;;
    --big-runs) BIG_RUNS="$2"; shift ;;
    --size-mib) SIZE_MIB="$2"; shift ;;
    --log-entries) LOG_ENTRIES="$2"; shift ;;
    --build-dir) BUILD="$2"; shift ;;
    *) echo "bench/run.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done

# nginx serves the download figure; curl, md5sum and strace are the baselines and the recorder;
# GNU time reports peak memory; valgrind counts instructions.
scripts/setup.sh nginx curl coreutils strace time valgrind
if [ -z "$BUILD" ]; then
  BUILD="$SRC/build/bench"
  LAUNCHER=""
  command -v ccache >/dev/null && LAUNCHER="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DTOVAK_TEST_HOOKS=ON -DTOVAK_STATIC=ON -DBUILD_TESTING=OFF \
    $LAUNCHER >/dev/null
  cmake --build "$BUILD" -j 2 --target tovakagent-updater.bin bench_md5_file bench_download_file \
    bench_log_throughput >/dev/null
fi

WORK="$(mktemp -d /tmp/tovak-bench-XXXXXX)"
chmod 755 "$WORK"
BACKEND_PID="" NGINX_PID=""
cleanup() {
  [ -n "$BACKEND_PID" ] && kill "$BACKEND_PID" 2>/dev/null
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null
  wait 2>/dev/null
  [ -n "${BENCH_KEEP:-}" ] && echo "bench: kept $WORK" >&2 || rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The fake backend (its test CA signs nginx's certificate too).
mkdir -p "$WORK/backend"
/usr/bin/python3 testing/fake_backend.py --dir "$WORK/backend" --client-cert optional &
BACKEND_PID=$!
tries=0
until [ -f "$WORK/backend/ready.json" ]; do
  tries=$((tries + 1))
  if [ "$tries" -gt 300 ] || ! kill -0 "$BACKEND_PID" 2>/dev/null; then
    echo "bench/run.sh: the fake backend did not start" >&2
    exit 1
  fi
  sleep 0.1
done
PKI="$WORK/backend/pki"

# The 'installed program' of the checksum and download figures.
mkdir -p "$WORK/files"
head -c "$((SIZE_MIB * 1024 * 1024))" /dev/urandom >"$WORK/files/program.bin"
chmod -R a+rX "$WORK/files"

# nginx on a loopback port, HTTPS with HTTP/2. The port is free when picked,
# but another test may take it before nginx binds it: then pick another.
write_nginx_conf() {  # <port>
  cat >"$WORK/nginx/nginx.conf" <<EOF
worker_processes 1;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 64; }
http {
  log_format bench '\$server_protocol \$status \$body_bytes_sent "\$http_user_agent"';
  access_log $WORK/nginx/access.log bench;
  client_body_temp_path $WORK/nginx/tmp/body;
  proxy_temp_path $WORK/nginx/tmp/proxy;
  fastcgi_temp_path $WORK/nginx/tmp/fastcgi;
  uwsgi_temp_path $WORK/nginx/tmp/uwsgi;
  scgi_temp_path $WORK/nginx/tmp/scgi;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$1 ssl http2;
    ssl_certificate $PKI/server.pem;
    ssl_certificate_key $PKI/server.key;
    root $WORK/files;
  }
}
EOF
}
listening() {  # <port>
  /usr/bin/python3 -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 1).close()' \
    "$1" 2>/dev/null
}
mkdir -p "$WORK/nginx/tmp"
for attempt in 1 2 3 4 5; do
  NGINX_PORT=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  write_nginx_conf "$NGINX_PORT"
  nginx -p "$WORK/nginx" -e "$WORK/nginx/error.log" -c "$WORK/nginx/nginx.conf" &
  NGINX_PID=$!
  tries=0
  until listening "$NGINX_PORT"; do
    tries=$((tries + 1))
    if [ "$tries" -gt 100 ] || ! kill -0 "$NGINX_PID" 2>/dev/null; then
      kill "$NGINX_PID" 2>/dev/null || true
      wait "$NGINX_PID" 2>/dev/null || true
      NGINX_PID=""
      break
    fi
    sleep 0.1
  done
  # Someone else answering on the port while nginx failed to bind it is no start.
  sleep 0.2
  [ -n "$NGINX_PID" ] && kill -0 "$NGINX_PID" 2>/dev/null && break
  NGINX_PID=""
done
if [ -z "$NGINX_PID" ]; then
  echo "bench/run.sh: nginx did not start" >&2
  tail -n 5 "$WORK/nginx/error.log" >&2
  exit 1
fi

/usr/bin/python3 bench/figures.py --src "$SRC" --build "$BUILD" --work "$WORK" \
  --nginx-url "https://127.0.0.1:$NGINX_PORT" --runs "$RUNS" --big-runs "$BIG_RUNS" \
  --size-mib "$SIZE_MIB" --log-entries "$LOG_ENTRIES" $([ "$SMOKE" = 1 ] && echo --smoke)
