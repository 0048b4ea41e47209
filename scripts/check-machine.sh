#!/usr/bin/env bash
# Checks once what the tests need of the machine itself, and says in one line for each
# missing thing what it is and how to get it: the tests that need it skip, each with the
# same reason. Exit status 1 when something is missing. scripts/test.sh runs it first.
set -uo pipefail

missing=0
lack() {
  printf 'check-machine: %s\n' "$*" >&2
  missing=1
}

# The fifth field of a line of mountinfo is its mount point, seen from this root; a
# mount the root cannot reach is not listed. An unreadable /proc says nothing against it.
root_is_a_mount_point() {
  local id parent device root point rest
  [[ -r /proc/self/mountinfo ]] || return 0
  while read -r id parent device root point rest; do
    [[ "$point" == / ]] && return 0
  done </proc/self/mountinfo
  return 1
}

if [[ $(id -u) -ne 0 ]]; then
  lack "not root: the tests of real traffic (network namespaces, packet diversion, eBPF) skip; run it as root (sudo bash scripts/test.sh)"
else
  # "ip netns exec" makes the mounts of the namespace it enters private from the root
  # down, which the kernel refuses where the root folder is not a mount point.
  if ! root_is_a_mount_point; then
    lack "the root folder is not a mount point, which \"ip netns exec\" needs: the tests of real traffic skip; in a chroot, bind its folder onto itself (mount --rbind DIR DIR) before entering it"
  elif command -v ip >/dev/null; then
    probe=qv-check-$$
    if ! error=$(ip netns add "$probe" 2>&1 && ip netns exec "$probe" true 2>&1); then
      lack "\"ip netns\" fails here (${error//$'\n'/ }): the tests of real traffic fail; a container needs the rights to make namespaces and mounts (CAP_SYS_ADMIN, CAP_NET_ADMIN: run it privileged)"
    fi
    ip netns del "$probe" 2>/dev/null
  fi
  # The service's socket-owner and exec-event programs and the short-copy program.
  if command -v bpftool >/dev/null; then
    features=$(bpftool feature probe kernel 2>/dev/null)
    for feature in "program_type tracepoint" "program_type cgroup_sock" "map_type ringbuf"; do
      if ! grep -q "eBPF $feature is available" <<<"$features"; then
        lack "the kernel refuses the eBPF $feature here: the tests of the service's eBPF programs skip or fail; a container needs CAP_BPF and CAP_PERFMON (or CAP_SYS_ADMIN: run it privileged)"
        break
      fi
    done
  fi
fi
exit $missing
