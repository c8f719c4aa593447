# shellcheck shell=bash
# Helpers shared by the benchmark scripts (sourced, not run).

bench_top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

# find_program PATH: the program at PATH (relative to a build folder) in the first of BUILD_DIR,
# build-bench and build that has it; nothing when none has.
find_program() {
    local dir
    for dir in ${BUILD_DIR:-} "$bench_top/build-bench" "$bench_top/build"; do
        if [ -x "$dir/$1" ]; then
            echo "$dir/$1"
            return
        fi
    done
}

# repo_path PATH: a program as reports name it, by its path in the repository (build/app/...),
# never by where this machine keeps the checkout; a program elsewhere by the path from its build
# folder on, or by its name alone.
repo_path() {
    local path
    path=$(realpath -m "$1")
    case $path in
        "$bench_top"/*) echo "${path#"$bench_top"/}" ;;
        */build/*) echo "build/${path##*/build/}" ;;
        *) basename "$path" ;;
    esac
}

# One line that says what machine and what load a result was measured on.
machine_line() {
    local cpu ram debian load
    cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n1)
    ram=$(awk '/^MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo)
    debian=$(cat /etc/debian_version 2>/dev/null || echo unknown)
    load=$(cut -d' ' -f1-3 /proc/loadavg)
    echo "$(date -u '+%Y-%m-%d %H:%M UTC'); ${cpu:-unknown CPU}, $(nproc) cores, $ram RAM;" \
         "kernel $(uname -r); Debian $debian; load $load"
}

load_now() {
    cut -d' ' -f1-3 /proc/loadavg
}

# timed_run RESULTS GROUP TOOL RUN COMMAND...
# Runs COMMAND under GNU time and appends "GROUP TOOL RUN wall cpu maxrss" to RESULTS.
# The command's output goes to the file TIMED_RUN_OUTPUT when that is set, else nowhere.
# A failing command stops the benchmark.
timed_run() {
    local results=$1 group=$2 tool=$3 run=$4
    shift 4
    local stats
    stats=$(mktemp)
    if ! /usr/bin/time -f '%e %U %S %M' -o "$stats" "$@" >"${TIMED_RUN_OUTPUT:-/dev/null}"; then
        echo "error: $tool failed on $group (run $run):" >&2
        cat "$stats" >&2
        rm -f "$stats"
        return 1
    fi
    awk -v g="$group" -v t="$tool" -v r="$run" 'END { printf "%s\t%s\t%s\t%s\t%.2f\t%s\n", g, t, r, $1, $2 + $3, $4 }' \
        "$stats" >>"$results"
    awk -v t="$tool" -v r="$run" 'END { printf "  run %s %-18s %6.2f s wall %6.2f s cpu %7d KiB\n", r, t, $1, $2 + $3, $4 }' "$stats"
    rm -f "$stats"
}

# The tools in the order of round ROUND: each round starts one further along the list, so
# that no tool always runs first (cold) or last.
rotate() {
    local round=$1
    shift
    local tools=("$@") n=$# i
    for ((i = 0; i < n; i++)); do
        echo "${tools[(round + i) % n]}"
    done
}

# Writes FOLDER/nginx.conf for one nginx in the foreground, run as root, serving ROOT on
# 127.0.0.1:PORT with its state in FOLDER; each further argument is one more line of its http
# block (access logging is off unless one of them says otherwise).
write_nginx_conf() {
    local folder=$1 port=$2 root=$3
    shift 3
    mkdir -p "$folder/tmp"
    {
        printf '%s\n' "user root;" "worker_processes 1;" "daemon off;" "pid $folder/nginx.pid;" \
            "error_log $folder/error.log warn;" "events { worker_connections 64; }" "http {"
        if [ $# -eq 0 ]; then
            echo "    access_log off;"
        else
            printf '    %s\n' "$@"
        fi
        cat <<CONF
    sendfile on;
    tcp_nopush on;
    default_type application/octet-stream;
    types { application/zip zip; application/json updateInfo; }
    client_body_temp_path $folder/tmp;
    proxy_temp_path $folder/tmp;
    fastcgi_temp_path $folder/tmp;
    uwsgi_temp_path $folder/tmp;
    scgi_temp_path $folder/tmp;
    server {
        listen 127.0.0.1:$port;
        root $root;
    }
}
CONF
    } >"$folder/nginx.conf"
}

# find_setup_and_sign: the installer and hollyvane-sign to benchmark, in setup and sign:
# HOLLYVANE_SETUP and HOLLYVANE_SIGN, else the builds find_program finds; stops when one is missing.
find_setup_and_sign() {
    setup=${HOLLYVANE_SETUP:-$(find_program app/hollyvane-setup)}
    sign=${HOLLYVANE_SIGN:-$(find_program tools/sign/hollyvane-sign)}
    [ -n "$setup" ] && [ -n "$sign" ] || { echo "error: hollyvane-setup and hollyvane-sign are not built" >&2; exit 1; }
}

# publish_p1 WORK WWW SIGN_OPTION...: P1 (bench/unzip/make-packages.py, made once into WORK/packages)
# as WWW/p1.zip, signed with the demo key by $sign with SIGN_OPTIONs, and the update-info answer
# that names it on 127.0.0.1:8765; its address in url.
publish_p1() {
    local work=$1 www=$2
    shift 2
    mkdir -p "$work/packages" "$www/windows/update"
    [ -f "$work/packages/p1.zip" ] || python3 "$bench_top/bench/unzip/make-packages.py" "$work/packages" p1
    cp "$work/packages/p1.zip" "$www/p1.zip"
    "$sign" "$@" "$bench_top/tools/sign/demo-secret.key" "$www/p1.zip" >/dev/null
    url=http://127.0.0.1:8765/p1.zip
    printf '{"zipUrl": "%s"}' "$url" >"$www/windows/update/updateInfo"
}

# compare_trees PREFIX SETUP_TREE PEER_TREE: prints the digests (bench/lib/treedigest.py) of the
# installer's tree and the peer's; when they differ, writes both listings beside PREFIX for a
# diff and fails.
compare_trees() {
    local prefix=$1 mine theirs
    mine=$(python3 "$bench_top/bench/lib/treedigest.py" "$2")
    theirs=$(python3 "$bench_top/bench/lib/treedigest.py" "$3")
    echo "  tree hollyvane-setup: $mine"
    echo "  tree curl + bsdtar:   $theirs"
    if [ "$mine" != "$theirs" ]; then
        python3 "$bench_top/bench/lib/treedigest.py" --list "$2" >"$prefix-setup.txt"
        python3 "$bench_top/bench/lib/treedigest.py" --list "$3" >"$prefix-peer.txt"
        echo "error: the trees differ; see diff $prefix-setup.txt $prefix-peer.txt" >&2
        return 1
    fi
    echo "  trees identical"
}

# require_programs PROGRAM...: stops the benchmark when one of them is missing.
require_programs() {
    local program
    for program; do
        command -v "$program" >/dev/null || { echo "error: $program is missing" >&2; exit 1; }
    done
}

# start_nginx FOLDER URL: nginx with FOLDER/nginx.conf (write_nginx_conf) in the background, its
# process id in nginx_pid; returns once URL answers, fails when it does not within 5 s.
start_nginx() {
    nginx -c "$1/nginx.conf" -p "$1" &
    nginx_pid=$!
    for _ in $(seq 50); do
        curl -sf -o /dev/null "$2" && return
        sleep 0.1
    done
    echo "error: nginx does not answer $2 (see $1/error.log)" >&2
    return 1
}

stop_nginx() {
    [ -z "${nginx_pid:-}" ] || { kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; }
}

# make_sandbox SANDBOX: a folder that plays the installer's machine (bench/lib/installrun.py):
# "Program Files", the record's folder etc/xdg, a home with its desktop, tmp and the runtime folder.
make_sandbox() {
    mkdir -p "$1/Program Files" "$1/etc/xdg" "$1/home/Desktop" "$1/tmp" "$1/runtime"
    chmod 700 "$1/runtime"
}

# Runs the calling script (its path and arguments given) again in a network namespace of its
# own, as root, where it may own 127.0.0.1:8765 and shape lo; inside it, brings lo up.
enter_network_namespace() {
    if [ -z "${HOLLYVANE_BENCH_NETNS:-}" ]; then
        [ "$(id -u)" = 0 ] || { echo "error: run as root (a network namespace of its own for 127.0.0.1:8765)" >&2; exit 1; }
        export HOLLYVANE_BENCH_NETNS=1
        exec unshare -n -- "$@"
    fi
    ip link set lo up
}
