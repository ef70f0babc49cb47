#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing.
# Sourced by run.sh and test.sh; safe to run again.
set -euo pipefail

ZQ_PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache
  libgtest-dev libgmock-dev libbenchmark-dev
  libexpat1-dev libssl-dev libsqlite3-dev libjpeg62-turbo-dev libmozjs-102-dev libjpeg-turbo-progs libcapi20-dev
  libsystemd-dev dbus-daemon python3-dbus
  clang libclang-rt-14-dev
  python3 python3-gammu
  libwbxml2-utils
  openssl
  libgtk-3-dev libayatana-appindicator3-dev xvfb
  dovecot-pop3d dovecot-imapd fetchmail mailutils-pop3d
  sn socat curl
  python3-aiosmtpd exim4-daemon-light msmtp
  chromium
)
# Test peers and extra packages that later components add go here:
ZQ_PACKAGES+=(${ZQ_EXTRA_PACKAGES:-})

zq_install_missing() {
  local missing=() p
  for p in "${ZQ_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]} (run as root, or install them)" >&2
    return 1
  fi
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # No daemon of a test peer may start at install time.
  local rcd=/usr/sbin/policy-rc.d made_rcd=0
  if [ ! -e "$rcd" ]; then
    printf '#!/bin/sh\nexit 101\n' > "$rcd"; chmod 755 "$rcd"; made_rcd=1
  fi
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
  [ $made_rcd -eq 1 ] && rm -f "$rcd"
  # Dovecot, exim4 and the news server (sn, which the inet superserver
  # would serve) are started by the tests alone: their system services stay
  # off.
  if command -v systemctl >/dev/null && [ -d /run/systemd/system ]; then
    systemctl disable --now dovecot.service dovecot.socket exim4.service inetd.service >/dev/null 2>&1 || true
    systemctl disable --now mailutils-pop3d.service >/dev/null 2>&1 || true
  fi
  return 0
}

# Brings the installed packages of the list up to date, once a day at most,
# so that every machine builds and tests against what a new user gets
# (security updates of expat, OpenSSL and SQLite change their behaviour).
zq_upgrade_installed() {
  [ "$(id -u)" -eq 0 ] || return 0
  local stamp=/var/lib/apt/periodic/quelvane-upgrade-stamp
  if [ -e "$stamp" ] && [ -z "$(find "$stamp" -mmin +1440 2>/dev/null)" ]; then
    return 0
  fi
  export DEBIAN_FRONTEND=noninteractive
  local rcd=/usr/sbin/policy-rc.d made_rcd=0
  if [ ! -e "$rcd" ]; then
    printf '#!/bin/sh\nexit 101\n' > "$rcd"; chmod 755 "$rcd"; made_rcd=1
  fi
  if apt-get update -qq && apt-get install -y -qq --only-upgrade --no-install-recommends "${ZQ_PACKAGES[@]}" \
       libexpat1 libssl3 libsqlite3-0 >/dev/null; then
    mkdir -p "$(dirname "$stamp")" && touch "$stamp"
  else
    echo "warning: the packages could not be brought up to date" >&2
  fi
  [ $made_rcd -eq 1 ] && rm -f "$rcd"
  return 0
}

zq_install_missing
zq_upgrade_installed
