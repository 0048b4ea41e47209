#!/usr/bin/env bash
# scripts/check-machine.sh in a chroot of this machine's own programs: it names a root
# folder that is not a mount point (and what mends it), and is quiet about the root once
# the chroot's folder is bound onto itself. Needs root (skips with 77 otherwise).
#   check-machine-in-chroot.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
[[ $(id -u) -eq 0 ]] || { echo "needs root to make a chroot"; exit 77; }
expected="the root folder is not a mount point"

# Run where the root is no mount point already, the check says so here.
if ! unshare --mount --propagation private true 2>/dev/null; then
  report=$(bash "$source_dir/scripts/check-machine.sh" 2>&1) && { echo "no complaint: $report"; exit 1; }
  grep -qF "$expected" <<<"$report" || { echo "not named: $report"; exit 1; }
  echo "this machine's root is no mount point, and the check says so"
  exit 0
fi

top=$(mktemp -d)
trap 'rm -rf "$top"' EXIT
# The chroot's mounts live in a mount namespace of its own that ends with this run.
export top source_dir expected
unshare --mount --propagation private bash -euo pipefail -c '
  root=$top/root
  mkdir -p "$root"/{usr,dev,proc,sys,run,src,tmp}
  for link in bin sbin lib lib64; do [[ -e /usr/$link ]] && ln -s usr/$link "$root/$link"; done
  mount --rbind /usr "$root/usr"
  mount --rbind /dev "$root/dev"
  mount --bind "$source_dir" "$root/src"
  mount -t proc proc "$root/proc"
  mount -t sysfs sysfs "$root/sys"
  mount -t tmpfs tmpfs "$root/run"
  if report=$(chroot "$root" bash /src/scripts/check-machine.sh 2>&1); then
    echo "no complaint about a root that is no mount point: $report"; exit 1
  fi
  grep -qF "$expected" <<<"$report" || { echo "not named: $report"; exit 1; }
  grep -qF "mount --rbind DIR DIR" <<<"$report" || { echo "no mend given: $report"; exit 1; }
  echo "before: $report"
  mount --rbind "$root" "$root"
  report=$(chroot "$root" bash /src/scripts/check-machine.sh 2>&1) || true
  if grep -qF "$expected" <<<"$report"; then echo "still named after the mend: $report"; exit 1; fi
  if [[ -n "$report" ]] && grep -qv "^check-machine: " <<<"$report"; then echo "the check did not run: $report"; exit 1; fi
  echo "after the mend: ${report:-nothing missing}"
'
