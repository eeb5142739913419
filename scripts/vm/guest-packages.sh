#!/bin/bash
# In the test VM: the armhf Debian packages of /qel-vm/debs installed with a
# plain dpkg -i on the VM's own root (whose dpkg database lists the Debian
# packages it was made of), then the installed kov-sim serves a rule set
# signed with the development key and the installed qel-host runs two
# cycles of the installed library, with the example scan rules in place:
# the rule set is stored, the plug-in finds the example marker, and the
# reports reach kov-sim (tests/e2e/installed_cycles.sh).  Then the packages
# are purged.
# /qel-vm/guest-packages.sh is a link to this script in the copy of the
# sources that the VM holds at their own path, where the end-to-end tests'
# helpers are; lib.sh's out folder is that of the installed programs.
here=$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")
source "$here/../../tests/e2e/lib.sh" /usr/bin
source "$here/../../tests/e2e/installed_cycles.sh"

echo "--- dpkg -i"
dpkg -i /qel-vm/debs/*.deb
for p in libqel0 libqel-dev qel-filescan qel-tools qel-platform-dev; do
    [ "$(dpkg-query -W -f='${Status}' "$p")" = "install ok installed" ] || fail "$p not installed"
done
[ "$(dpkg-query -W -f='${Architecture}' libqel0)" = armhf ] || fail "libqel0 is not armhf"
ldconfig

installed_cycles_run "$E2E_WORK" "$E2E_DEVELOPMENT_KEY" 4000
installed_cycles_check "$E2E_WORK"

echo "--- dpkg --purge"
dpkg --purge libqel-dev libqel0 qel-filescan qel-tools qel-platform-dev
for file in /usr/lib/arm-linux-gnueabihf/libqel.so.0 /usr/bin/qel-host; do
    [ ! -e "$file" ] || fail "$file left after purge"
done
echo "ok"
