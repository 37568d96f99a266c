# Helpers shared by the shell benchmarks (sourced, not run): a work folder
# that is removed at the end together with every process started here, free
# ports, the harness and nginx on loopback as the calling user, nginx's
# stand-in for /healthz, wrk runs and the load average.
#
# After `. "$here/benchlib.sh"`: $work is a fresh folder, and every process
# whose id is added to `pids` is stopped when the script ends.

work=$(mktemp -d)
pids=()
bench_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap bench_cleanup EXIT

# need TOOL...: stops with a hint when a tool is missing.
need() {
  local tool hint
  for tool in "$@"; do
    case $tool in
      nginx) hint="apt-get install nginx-light" ;;
      *) hint="apt-get install $tool" ;;
    esac
    command -v "$tool" >/dev/null || { echo "$tool is needed ($hint)"; exit 1; }
  done
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# wait_port PORT: waits until something accepts connections on PORT.
wait_port() { for _ in $(seq 300); do (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.02; done; echo "port $1 never answered"; exit 1; }

# The one-minute load average, noted next to every figure: on a shared
# machine it says how much a figure can be trusted.
load1() { cut -d' ' -f1 /proc/loadavg; }

# harness_version HARNESS: the version string the harness reports.
harness_version() { "$1" -version; }

# start_harness HARNESS PORT LOG: the serving harness, without relay link,
# browser or engines file, in the background; returns once PORT answers.
start_harness() {
  HOME=$work QUVA_LOCAL_CONFIG=$work/none.json "$1" --no-browser --relay-url= --port "$2" 2>>"$3" &
  pids+=($!)
  wait_port "$2"
}

# harness_token PORT: the console token from the page.
harness_token() {
  curl -s "http://127.0.0.1:$1/" | sed -n 's/.*name="quva-token" content="\([0-9a-f]*\)".*/\1/p'
}

# healthz_location HARNESS: an nginx location answering GET /healthz with the
# same bytes as the harness.
healthz_location() {
  cat <<NGX
        location = /healthz {
            default_type application/json;
            return 200 '{"ok":true,"version":"$(harness_version "$1")"}';
        }
NGX
}

# nginx_conf NAME PORT WORKERS MASTER CONNECTIONS SERVER_BODY: writes
# $work/NAME.conf, an nginx listening on 127.0.0.1:PORT with SERVER_BODY in
# its server block, its temporary files in $work/NAME.
nginx_conf() {
  mkdir -p "$work/$1"
  cat >"$work/$1.conf" <<NGX
daemon off;
worker_processes $3;
master_process $4;
pid $work/$1.pid;
error_log $work/nginx-error.log warn;
events { worker_connections $5; }
http {
    access_log off;
    client_body_temp_path $work/$1;
    proxy_temp_path $work/$1;
    fastcgi_temp_path $work/$1;
    uwsgi_temp_path $work/$1;
    scgi_temp_path $work/$1;
    server {
        listen 127.0.0.1:$2;
$6
    }
}
NGX
}

# start_nginx NAME PORT: runs $work/NAME.conf in the background; returns once
# PORT answers.
start_nginx() {
  nginx -p "$work" -c "$work/$1.conf" -e "$work/nginx-error.log" 2>/dev/null &
  pids+=($!)
  wait_port "$2"
}

# run_wrk CONNECTIONS URL [wrk options...]: one wrk run of $secs seconds;
# prints "requests_per_second p50_ms p99_ms" (and a note of non-2xx answers
# on standard error).
run_wrk() {
  local conns=$1 url=$2; shift 2
  local threads=$(( conns < 2 ? 1 : 2 ))
  wrk -t"$threads" -c"$conns" -d"${secs}s" --latency "$@" "$url" | awk '
    function ms(v) { if (v ~ /us$/) return v/1000; if (v ~ /ms$/) return v+0; if (v ~ /s$/) return v*1000; return v }
    /Requests\/sec:/ { rps = $2 }
    /^ +50%/ { p50 = ms($2) } /^ +99%/ { p99 = ms($2) }
    /Non-2xx/ { bad = $NF }
    END { if (bad) print "non-2xx:", bad > "/dev/stderr"; printf "%.0f %.3f %.3f\n", rps, p50, p99 }'
}
