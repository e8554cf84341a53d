#!/usr/bin/env bash
# Installs everything the build needs; safe to run again (it skips what is there).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

apt_packages=(
  g++ cmake ninja-build ccache pkg-config
  libzstd-dev liblz4-dev libmimalloc-dev libre2-dev libroaring-dev libtbb-dev
  libasio-dev libasmjit-dev nlohmann-json3-dev libhowardhinnant-date-dev
  libicu-dev zlib1g-dev libssl-dev libgtest-dev libgmock-dev libsqlite3-dev
  postgresql-client
)

missing=()
for p in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# CPython 3.13: pyenv's on some images, Debian's on others.
find_python() {
  local c
  for c in "${ZARN_PYTHON:-}" "$HOME/.pyenv/versions/"3.13*/bin/python3.13 /usr/bin/python3.13 /usr/local/bin/python3.13; do
    [ -n "$c" ] && [ -x "$c" ] && "$c" -c 'import sys; assert sys.version_info[:2] == (3, 13)' 2>/dev/null && { echo "$c"; return 0; }
  done
  if command -v pyenv >/dev/null 2>&1; then
    c="$(PYENV_VERSION="$(pyenv versions --bare | grep '^3\.13' | tail -1)" pyenv which python3.13 2>/dev/null || true)"
    [ -n "$c" ] && [ -x "$c" ] && { echo "$c"; return 0; }
  fi
  return 1
}

venv="${ZARN_VENV:-$root/.venv}"
if [ ! -x "$venv/bin/python" ]; then
  py="$(find_python)" || { echo "setup: CPython 3.13 not found (looked for pyenv's python3.13 and /usr/bin/python3.13)" >&2; exit 1; }
  if ! "$py" -c 'import ensurepip' 2>/dev/null; then
    sudo_cmd=""; [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq python3.13-venv python3.13-dev >/dev/null
  fi
  "$py" -m venv "$venv"
fi

stamp="$venv/.zarn-requirements"
if ! cmp -s "$root/requirements.txt" "$stamp"; then
  "$venv/bin/python" -m pip install -q --upgrade pip
  "$venv/bin/python" -m pip install -q -r "$root/requirements.txt"
  cp "$root/requirements.txt" "$stamp"
fi

# The in-place build output is imported straight from python/ (only for the
# checkout's own environment; a shared one is pointed at a tree by PYTHONPATH).
if [ "$venv" = "$root/.venv" ]; then
  site="$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')"
  echo "$root/python" > "$site/zarndb_local.pth"
fi
