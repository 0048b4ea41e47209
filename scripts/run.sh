#!/usr/bin/env bash
# Installs what building and running need, builds the programs (Release, without tests and
# benchmarks) and runs the service in the foreground. Where a display exists ($DISPLAY or
# $WAYLAND_DISPLAY), the console starts too once the service answers (as the user who
# ran sudo, when there is one), and ends with the service.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --run
build_dir=${QV_BUILD_DIR:-build-run}
# The compiler's output goes to a log: one line here, and its end on a failure.
mkdir -p "$build_dir"
build_log="$build_dir/build.log"
echo "run: building the programs into $build_dir (log: $build_log)"
if ! QV_BUILD_TYPE=Release QV_BUILD_DIR=$build_dir bash scripts/build.sh -DQV_BUILD_TESTS=OFF \
  -DQV_BUILD_BENCHMARKS=OFF >"$build_log" 2>&1; then
  echo "run: the build failed; the end of $build_log:" >&2
  tail -n 25 "$build_log" >&2
  exit 1
fi

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  exec "$build_dir/bin/QVCore" "$@"
fi

# The console runs as the user who ran sudo, or as whoever runs this.
console_as=()
console_uid=$(id -u)
if [[ -n "${SUDO_USER:-}" && "$SUDO_USER" != root ]]; then
  console_as=(sudo -u "$SUDO_USER")
  console_uid=$(id -u "$SUDO_USER")
fi

# A folder of the console's user alone in /tmp, kept between runs; empty when a folder of
# that name belongs to someone else or is a link.
private_runtime_dir() {
  local dir=/tmp/quorvane-runtime-$console_uid
  "${console_as[@]}" mkdir -p -m 0700 "$dir" 2>/dev/null || true
  if [[ ! -L "$dir" && -d "$dir" && "$(stat -c %u "$dir")" == "$console_uid" ]] &&
    "${console_as[@]}" chmod 0700 "$dir"; then
    printf '%s' "$dir"
  else
    echo "run.sh: $dir is not a folder of user $console_uid alone; the console runs without a runtime folder" >&2
  fi
}

# The console's runtime folder (XDG_RUNTIME_DIR, which Qt warns about when it is missing):
# the session's own where there is one, else a private one.
if ((${#console_as[@]} > 0)); then
  console_runtime_dir=/run/user/$console_uid
  [[ -d "$console_runtime_dir" ]] || console_runtime_dir=$(private_runtime_dir)
else
  console_runtime_dir=${XDG_RUNTIME_DIR:-$(private_runtime_dir)}
fi

# Replaces the calling (sub)shell with a command run as the console's user.
as_console_user() {
  if ((${#console_as[@]} > 0)); then
    exec "${console_as[@]}" env HOME="$(getent passwd "$SUDO_USER" | cut -d: -f6)" \
      XDG_RUNTIME_DIR="$console_runtime_dir" DISPLAY="${DISPLAY:-}" WAYLAND_DISPLAY="${WAYLAND_DISPLAY:-}" \
      XAUTHORITY="${XAUTHORITY:-}" "$@"
  else
    XDG_RUNTIME_DIR=$console_runtime_dir exec "$@"
  fi
}

# Until the console can add a service itself, a store that remembers none gets this
# computer's service.
remember_local_service() {
  local folder="${XDG_CONFIG_HOME:-$HOME/.config}/Orvindel" store
  store="$folder/Quorvane.ini"
  mkdir -p -m 0700 "$folder"
  if [[ -f "$store" ]] && grep -q '^Count=[1-9]' "$store"; then return 0; fi
  umask 077
  {
    # Every other section stays; an [Auto] that remembers nothing goes.
    [[ -f "$store" ]] && awk '/^\[/{skip = ($0 == "[Auto]")} !skip' "$store"
    printf '[Auto]\nCount=1\nName0=127.0.0.1\n'
  } >"$store.new"
  mv "$store.new" "$store"
}

"$build_dir/bin/QVCore" "$@" &
service=$!
console=
stop() {
  [[ -n "$console" ]] && { kill "$console" 2>/dev/null; wait "$console" 2>/dev/null; } || true
  kill "$service" 2>/dev/null || true
  wait "$service" 2>/dev/null || true
}
trap stop EXIT
trap 'exit 130' INT TERM

# The console starts once the service answers on its port (within 60 s).
for _ in $(seq 600); do
  kill -0 "$service" 2>/dev/null || break
  if (exec 3<>/dev/tcp/127.0.0.1/8702) 2>/dev/null; then
    (as_console_user bash -c "$(declare -f remember_local_service); remember_local_service")
    as_console_user "$build_dir/bin/QVGUI" &
    console=$!
    break
  fi
  sleep 0.1
done
set +e
wait "$service"
status=$?
service=
exit "$status"
