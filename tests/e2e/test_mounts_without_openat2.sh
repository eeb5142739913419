#!/usr/bin/env bash
# The mounts of test_mounts_during_cycle.sh, with openat2 answering ENOSYS in
# the host, as kernels before 5.6 have it, and "late" mounted before the
# first cycle, so that the rename is the only change the cycle meets (no
# change of the mount table tells of it): the folder renamed with a hung
# mount below it is placed by the mount ids of its names, opened as paths
# only, and every cycle ends as it does with openat2.
E2E_WITHOUT_OPENAT2=1 E2E_MOUNTS_LABEL="the same without openat2" \
    exec bash "$(dirname "$0")/test_mounts_during_cycle.sh" "$@"
