# The shared cache folder of the build scripts: sourced, not run.
#
# HOLLYVANE_CACHE_DIR (default ~/.cache/hollyvane) lies outside every checkout, so several
# clones, work trees and CI runs on one machine share it, possibly at the same moment. Each
# entry (a folder) is therefore made under a lock and published by a rename:
#   - a finished entry is found under its final name, whole, and used without any lock;
#   - a missing one is made by whoever holds the entry's lock (flock on "<name>.lock" in the
#     cache folder; the others wait for it and then use what it made), in a private folder
#     ".<name>.tmp.XXXXXX" beside the final name, renamed to the final name when complete;
#   - a private folder left by a killed run is removed by the next holder of the lock (only the
#     holder writes one, and the lock outlives the run's last process that could write there).
#
#   cache_entry NAME MARKER BUILD [ARGS...]
#       makes sure that the folder NAME with the file MARKER in it is in the cache folder,
#       calling "BUILD ARGS... FOLDER" to make it when it is not: BUILD fills FOLDER (a new
#       empty folder) with the entry and exits 0; any failure ends the script. BUILD runs in a
#       subshell with errexit, in the cache folder. A folder NAME without MARKER was left half
#       made by an older version of these scripts (which built in place) and is made again.
#       Call it as a command of its own (not in an if, || or && list, which would switch errexit
#       off inside BUILD).

hv_cache=${HOLLYVANE_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/hollyvane}
case $hv_cache in
  /*) ;;
  *) hv_cache=$PWD/$hv_cache ;;
esac

cache_entry() {
  # (Locals carry a prefix: BUILD sees them, and must not find its own names taken.)
  local ce_name=$1 ce_marker=$2
  shift 2
  local ce_final=$hv_cache/$ce_name
  [ -f "$ce_final/$ce_marker" ] && return 0

  mkdir -p "$hv_cache"
  local ce_fd
  exec {ce_fd}>>"$hv_cache/$ce_name.lock"
  if ! flock -n "$ce_fd"; then
    echo "cache: waiting for another run that makes $ce_final" >&2
    flock "$ce_fd"
  fi
  if [ -f "$ce_final/$ce_marker" ]; then
    exec {ce_fd}>&-
    return 0
  fi

  # Whatever a killed run left is ours to remove now.
  local ce_stale
  for ce_stale in "$hv_cache/.$ce_name.tmp."*; do
    [ -e "$ce_stale" ] || continue
    echo "cache: removing $ce_stale, left by an interrupted run" >&2
    rm -rf "$ce_stale"
  done
  rm -rf "$ce_final"

  local ce_tmp ce_status=0
  ce_tmp=$(mktemp -d "$hv_cache/.$ce_name.tmp.XXXXXX")
  # A plain command, so that errexit holds inside (a subshell tested with || or ! ignores it).
  # The build's processes inherit the lock: a killed run keeps it until its last one has ended.
  local ce_errexit=${-//[^e]/}
  set +e
  (
    set -e
    cd "$hv_cache"
    "$@" "$ce_tmp/$ce_name"
  )
  ce_status=$?
  [ -z "$ce_errexit" ] || set -e
  if [ "$ce_status" != 0 ] || [ ! -f "$ce_tmp/$ce_name/$ce_marker" ]; then
    rm -rf "$ce_tmp"
    exec {ce_fd}>&-
    echo "cache: making $ce_final failed" >&2
    exit 1
  fi
  mv -T "$ce_tmp/$ce_name" "$ce_final"
  rm -rf "$ce_tmp"
  exec {ce_fd}>&-
}
