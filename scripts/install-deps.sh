#!/usr/bin/env bash
# Installs every Debian package the project needs. Idempotent and quiet: when
# everything is present it only checks, and apt-get update runs only when
# something is missing. Package lists live in scripts/deps/*.txt, one per area.
# --no-npm leaves out npm and the end-to-end tests' npm packages (the product needs neither).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
npm_too=1
[[ ${1:-} == --no-npm ]] && npm_too=0

mapfile -t wanted < <(cat "$here"/deps/*.txt | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
missing=()
for p in "${wanted[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ $status == "install ok installed" ]] || missing+=("$p")
done
apt_install() {
  local sudo=()
  ((EUID == 0)) || sudo=(sudo)
  echo "install-deps: installing $*"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 update -qq
  "${sudo[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "$@" >/dev/null
}
((${#missing[@]} == 0)) || apt_install "${missing[@]}"
((npm_too)) || exit 0
# Debian's nodejs comes without npm; other Node.js builds bring their own (and
# conflict with Debian's npm package), so it is installed only when absent.
command -v npm >/dev/null || apt_install npm

# The npm packages of the end-to-end tests, exactly as their lock file pins
# them; reinstalled only when the lock file changed.
e2e="$here/../tests/e2e"
if [[ -f $e2e/package-lock.json ]] && ! cmp -s "$e2e/package-lock.json" "$e2e/node_modules/.installed-lock"; then
  echo "install-deps: npm ci in tests/e2e (the end-to-end tests' clients; a minute or two)"
  (cd "$e2e" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  cp "$e2e/package-lock.json" "$e2e/node_modules/.installed-lock"
fi
