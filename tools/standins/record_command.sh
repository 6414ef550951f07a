#!/bin/sh
# molvosim record-command stand-in
#
# Installed by the controller simulator as <root>/nolt/shmem_save,
# <root>/nolt/shmem_default and <root>/nolt/shmem_init. It persists nothing:
# it appends one line "<command> <args...>" to <root>/var/log/record-commands.log
# so that tests can see which records the programs asked to be saved.
# The sandbox root is the directory above the one holding this file.
here=$(cd "$(dirname "$0")" && pwd) || exit 1
root=$(dirname "$here")
log="$root/var/log/record-commands.log"
mkdir -p "$root/var/log" || exit 1
line=$(basename "$0")
for arg in "$@"; do
  line="$line $arg"
done
# One write per line keeps concurrent callers from interleaving.
printf '%s\n' "$line" >> "$log"
exit 0
