#!/usr/bin/env bash
# Makes a minimal Debian root in DIR in which the given .deb files can be installed with apt: the Essential
# packages, apt and the dependency closure of the .deb files (root-packages.py), taken from the packages
# installed on this machine: their files, their dpkg status and their control files, then the dynamic
# linker's cache. Nothing else of this machine goes in, so a library or module that the .deb files do not
# declare is missing there.
# Usage: make-root.sh DIR PACKAGE.deb...
set -euo pipefail
root=$1; shift
here=$(cd "$(dirname "$0")" && pwd)

packages=$("$here/root-packages.py" "$@")
mkdir -p "$root"

# The merged /usr links (made by the installer, owned by no package).
for link in bin sbin lib lib32 lib64 libx32; do
  if [ -L "/$link" ]; then
    mkdir -p "$root/usr/$link"
    ln -sfn "$(readlink "/$link")" "$root/$link"
  fi
done

# The packages' files, as they are on this machine.
# shellcheck disable=SC2086
dpkg-query -L $packages 2>/dev/null |
  grep -v -e '^/\.$' -e '^package diverts' -e '^diverted by' -e '^locally diverted to' |
  sort -u | while read -r path; do
    if [ -e "$path" ] || [ -L "$path" ]; then echo "${path#/}"; fi
  done > "$root.files"
tar -C / --no-recursion -cf - -T "$root.files" | tar -C "$root" --keep-directory-symlink -xf -
# A packaged file that this machine's administrator diverted (dpkg-divert --local): the package's own
# when it was kept aside, else the machine's version with its content (it may link to a file that no
# package brought, as an OpenSSL configuration of the machine's own does).
dpkg-divert --list | sed -n 's/^local diversion of \(.*\) to \(.*\)$/\1 \2/p' | while read -r original aside; do
  grep -qxF "${original#/}" "$root.files" || continue
  rm -f "$root$original"
  if [ -e "$aside" ]; then cp -a "$aside" "$root$original"; elif [ -e "$original" ]; then cp -L "$original" "$root$original"; fi
done
rm -f "$root.files"

# Their dpkg database entries and the accounts the base packages make when they are installed.
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers" \
  "$root/var/lib/apt/lists/partial" "$root/var/cache/apt/archives/partial" "$root/etc/apt" \
  "$root/tmp" "$root/dev" "$root/proc" "$root/root"
chmod 1777 "$root/tmp"
: > "$root/var/lib/dpkg/status"
for package in $packages; do
  dpkg-query -s "$package" >> "$root/var/lib/dpkg/status"
  echo >> "$root/var/lib/dpkg/status"
  name=${package%:*}
  for control in /var/lib/dpkg/info/"$name".* /var/lib/dpkg/info/"$package".*; do
    [ -e "$control" ] && cp -a "$control" "$root/var/lib/dpkg/info/"
  done
done
cp /var/lib/dpkg/info/format "$root/var/lib/dpkg/info/format"  # the multiarch layout of info/
: > "$root/var/lib/dpkg/available"
: > "$root/var/lib/dpkg/diversions"
: > "$root/var/lib/dpkg/statoverride"
cp "$root/usr/share/base-passwd/passwd.master" "$root/etc/passwd"
cp "$root/usr/share/base-passwd/group.master" "$root/etc/group"
chroot "$root" /sbin/ldconfig
echo "$packages" | wc -l
