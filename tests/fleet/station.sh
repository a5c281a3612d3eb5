#!/usr/bin/env bash
# One station, run inside its own network namespace by fleet_test.sh under
# `unshare --uts --mount`: its host name, and private folders over /run,
# /root, /srv and /usr/local/bin (nothing it makes there reaches the host),
# then its sshd in the foreground, so that the caller holds its process id.
#   station.sh NAME SETUP_FOLDER ORV7DL
set -euo pipefail
name=$1 setup=$2 orv7dl=$3
hostname "$name"
mount --make-rprivate /
mount -t tmpfs -o mode=755 fleet-run /run
mkdir -m 755 /run/sshd
mkdir -m 1777 /run/lock
mount -t tmpfs -o mode=700 fleet-home /root
mount -t tmpfs -o mode=755 fleet-srv /srv
mount -t tmpfs -o mode=755 fleet-bin /usr/local/bin
ln -s "$orv7dl" /usr/local/bin/orv7dl
mkdir -m 755 /srv/orv7 /srv/orv7/records
install -m 644 "$setup/scsimgr.conf" "$setup/fw.bin" /srv/orv7/
exec /usr/sbin/sshd -D -e -f "$setup/sshd_config"
