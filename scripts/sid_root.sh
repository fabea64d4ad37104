#!/usr/bin/env bash
# The Debian sid root that CPython 3.14 and 3.15 run in on this machine
# (Debian's python3.14 and python3.15, with g++, the MariaDB server the tests
# start privately, and openssl).
#
#   scripts/sid_root.sh make
#       makes the root unless a finished one is there, and prints its folder;
#   scripts/sid_root.sh run [--bind DIR]... [--env NAME=VALUE]... [--cwd DIR] [--] CMD...
#       runs CMD inside the root (making it first when needed).
#
# The root lives outside the repository, so that every clone on the machine
# shares it: ORVEKSDK_SID_ROOT, by default /var/cache/orveksdk/sid. It is
# made in a folder beside it (ROOT.partial) and moved into place only once
# its stamp (ROOT/.orveksdk-root, what was installed) is written, so a
# half-made root is never taken for a finished one; a partial left by a
# killed run is removed by the next. ROOT.lock serialises the making: `make`
# holds it exclusively, and every `run` holds it shared while its command
# runs, so a root is never replaced under a command running in it.
#
# A command runs in a mount namespace of its own (unshare), so no mount
# outlives it: /proc, /dev and /sys of the machine, its /etc/hosts and
# /etc/resolv.conf, the machine's /tmp, this
# repository and every --bind DIR at the same path inside as outside (a venv
# or a build folder made inside has one path both ways; a venv made inside
# runs only inside). Its environment is made anew (env -i): PATH, HOME,
# LANG=C.UTF-8, every ORVEKSDK_* variable, PYTEST_ADDOPTS when set, each
# --env NAME=VALUE, and ORVEKSDK_IN_SID_ROOT=1; nothing else of the caller's (PIP_FIND_LINKS, say) leaks
# in. The working folder is --cwd, else the caller's.
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="${ORVEKSDK_SID_ROOT:-/var/cache/orveksdk/sid}"
mirror="${ORVEKSDK_SID_MIRROR:-http://deb.debian.org/debian}"
packages="python3.14-dev python3.14-venv python3.15-dev python3.15-venv g++ mariadb-server openssl ca-certificates"
# What a finished root holds; a root whose stamp differs is made anew.
want="debootstrap --variant=minbase sid $mirror
apt-get install --no-install-recommends $packages"
# sid's Release file may be past its Valid-Until date: apt inside takes it still.
apt_inside=(apt-get -o Acquire::Check-Valid-Until=false -o Dpkg::Use-Pty=0 -y -q)
inside_path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

usage() {
  echo "usage: scripts/sid_root.sh make | run [--bind DIR]... [--env NAME=VALUE]... [--cwd DIR] [--] CMD..." >&2
  exit 2
}

finished() { [ "$(cat "$dir/.orveksdk-root" 2>/dev/null)" = "$want" ]; }

# in_root ROOT CWD BINDS ENV... -- CMD...: CMD inside ROOT, in a mount
# namespace of its own. BINDS is a newline-separated list of folders.
in_root() {
  local r="$1" cwd="$2" binds="$3"; shift 3
  unshare --mount --propagation private -- bash -euc '
    r="$1" cwd="$2" binds="$3"; shift 3
    mount -t proc proc "$r/proc"
    mount --rbind /dev "$r/dev"
    mount --rbind /sys "$r/sys"
    mount --bind /tmp "$r/tmp"
    # The machine'"'"'s names and name server, as they are now (the machine'"'"'s
    # own name included, which mariadb-install-db looks up).
    for f in /etc/hosts /etc/resolv.conf; do
      if [ -f "$r$f" ] && [ ! -L "$r$f" ]; then mount --bind "$f" "$r$f"; fi
    done
    while IFS= read -r d; do
      [ -n "$d" ] || continue
      mkdir -p "$r$d"
      mount --bind "$d" "$r$d"
    done <<< "$binds"
    exec chroot "$r" /usr/bin/env -i -C "$cwd" "$@"
  ' in_root "$r" "$cwd" "$binds" "$@"
}

make_root() {
  mkdir -p "$(dirname "$dir")"
  exec 9>"$dir.lock"
  flock -s 9
  finished && return 0
  # Not finished: one process makes it, holding the lock exclusively (so
  # no command runs in a root being replaced); the others wait for it
  # without holding the lock, so that none waits on another's command.
  flock -u 9
  until flock -x -n 9; do
    if finished; then flock -s 9; return 0; fi
    sleep 1
  done
  if finished; then flock -s 9; return 0; fi
  local part="$dir.partial" start=$SECONDS
  echo "== making the Debian sid root $dir (debootstrap; about a minute)" >&2
  rm -rf "$part"
  if ! command -v debootstrap >/dev/null 2>&1; then
    echo "== installing debootstrap (apt)" >&2
    DEBIAN_FRONTEND=noninteractive apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >/dev/null
  fi
  if ! debootstrap --variant=minbase sid "$part" "$mirror" > "$dir.debootstrap.log" 2>&1; then
    tail -n 30 "$dir.debootstrap.log" >&2
    echo "sid_root.sh: debootstrap failed (whole log: $dir.debootstrap.log)" >&2
    exit 1
  fi
  # The machine's name server, and its CA bundle: PyPI is reached through
  # the machine's TLS set-up, and pip inside reads the system store.
  cp -L /etc/resolv.conf "$part/etc/resolv.conf"
  # No service starts while packages install (mariadb-server's would).
  printf '#!/bin/sh\nexit 101\n' > "$part/usr/sbin/policy-rc.d"
  chmod 755 "$part/usr/sbin/policy-rc.d"
  local env=(PATH="$inside_path" HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive)
  if ! in_root "$part" / "" "${env[@]}" sh -c "${apt_inside[*]} update && ${apt_inside[*]} install --no-install-recommends $packages" \
       > "$dir.apt.log" 2>&1; then
    tail -n 30 "$dir.apt.log" >&2
    echo "sid_root.sh: installing the packages inside failed (whole log: $dir.apt.log)" >&2
    exit 1
  fi
  in_root "$part" / "" "${env[@]}" apt-get clean
  cp -L /etc/ssl/certs/ca-certificates.crt "$part/etc/ssl/certs/ca-certificates.crt"
  printf '%s\n' "$want" > "$part/.orveksdk-root"
  rm -rf "$dir"
  mv "$part" "$dir"
  echo "== the sid root is made ($((SECONDS - start)) s): $(in_root "$dir" / "" PATH="$inside_path" sh -c \
        'python3.14 --version; python3.15 --version; g++ --version | head -n1; mariadbd --version' | paste -sd ';')" >&2
  flock -s 9
}

command="${1:-}"; [ $# -gt 0 ] && shift
case "$command" in
  make)
    make_root
    echo "$dir" ;;
  run)
    binds="$repo" cwd="$PWD" env=(PATH="$inside_path" HOME=/root LANG=C.UTF-8)
    while [ $# -gt 0 ]; do
      case "$1" in
        --bind) binds="$binds"$'\n'"$(cd "${2:?--bind takes a folder}" && pwd)"; shift ;;
        --env) [[ "${2:-}" == *=* ]] || usage; env+=("$2"); shift ;;
        --cwd) cwd="${2:?--cwd takes a folder}"; shift ;;
        --) shift; break ;;
        -*) usage ;;
        *) break ;;
      esac
      shift
    done
    [ $# -gt 0 ] || usage
    for name in $(compgen -e); do
      [[ "$name" != ORVEKSDK_* ]] || env+=("$name=${!name}")
    done
    [ -z "${PYTEST_ADDOPTS+x}" ] || env+=(PYTEST_ADDOPTS="$PYTEST_ADDOPTS")
    env+=(ORVEKSDK_IN_SID_ROOT=1)   # what scripts/stack.sh reads as "inside"
    make_root             # holds the lock shared from here on, in CMD too
    in_root "$dir" "$cwd" "$binds" "${env[@]}" "$@" ;;
  *) usage ;;
esac
