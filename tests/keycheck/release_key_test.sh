#!/usr/bin/env bash
# Configures the project (no build) and checks which build types may trust
# the development rule-set signing key of keys/: Release and MinSizeRel stop
# with a message that names the way out, unless QEL_ALLOW_DEVELOPMENT_KEY=ON;
# other build types, and a Release build with a key of its own, configure.
# All runs share one temporary build folder, so the compilers are examined
# once; each run names the key settings afresh (-U leaves the key unnamed),
# so that none is taken over from the cache of the run before.
# Usage: release_key_test.sh CMAKE SOURCE_DIR GENERATOR C_COMPILER CXX_COMPILER
set -uo pipefail

cmake=$1 source=$2 generator=$3 cc=$4 cxx=$5
work=$(mktemp -d "${TMPDIR:-/tmp}/qel-keycheck.XXXXXX") || exit 1
trap 'rm -rf "$work"' EXIT
failures=0
runs=0

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# configure NAME ARGS...: configures into $work/build; the output in $work/NAME.log.
# Without a key among ARGS the key is left unnamed.
configure() {
    local name=$1
    shift
    local key=(-UQEL_RULESET_PUBKEY) allow=(-DQEL_ALLOW_DEVELOPMENT_KEY=OFF) arg
    for arg in "$@"; do
        case "$arg" in
            -DQEL_RULESET_PUBKEY=*) key=() ;;
            -DQEL_ALLOW_DEVELOPMENT_KEY=*) allow=() ;;
        esac
    done
    runs=$((runs + 1))
    "$cmake" -S "$source" -B "$work/build" -G "$generator" \
        -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
        -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_BENCH=OFF "${key[@]}" "${allow[@]}" "$@" \
        >"$work/$name.log" 2>&1
}

# expect_refused NAME ARGS...
expect_refused() {
    local name=$1
    if configure "$@"; then
        fail "$name: configure succeeded; it must refuse the development key"
        cat "$work/$name.log" >&2
        return
    fi
    # cmake wraps long messages; the words are checked with the line
    # breaks and indentation folded into blanks.
    local text
    text=$(tr -s ' \n' '  ' <"$work/$name.log")
    for words in "would trust the DEVELOPMENT rule-set signing key" \
                 "-DQEL_RULESET_PUBKEY=" "-DQEL_ALLOW_DEVELOPMENT_KEY=ON"; do
        if [[ "$text" != *"$words"* ]]; then
            fail "$name: the message does not say \"$words\""
            cat "$work/$name.log" >&2
        fi
    done
}

# expect_configured NAME ARGS...
expect_configured() {
    local name=$1
    if ! configure "$@"; then
        fail "$name: configure failed"
        cat "$work/$name.log" >&2
        return 1
    fi
}

devkey="$source/keys/ruleset-signing-DEVELOPMENT-ONLY.pub.pem"

expect_refused release-default -DCMAKE_BUILD_TYPE=Release
if [ -f "$work/build/build.ninja" ] || [ -f "$work/build/Makefile" ]; then
    fail "release-default: build files were written although configuring failed"
fi
expect_refused minsizerel-default -DCMAKE_BUILD_TYPE=MinSizeRel
# Named outright, or copied under another name, it is still the development key.
cp "$devkey" "$work/copied.pub.pem"
expect_refused release-copied-key -DCMAKE_BUILD_TYPE=Release -DQEL_RULESET_PUBKEY="$work/copied.pub.pem"

if expect_configured release-allowed -DCMAKE_BUILD_TYPE=Release -DQEL_ALLOW_DEVELOPMENT_KEY=ON; then
    grep -q "QEL_ALLOW_DEVELOPMENT_KEY=ON: this Release build trusts" "$work/release-allowed.log" ||
        fail "release-allowed: no warning that the build trusts the development key"
fi
expect_configured relwithdebinfo-default -DCMAKE_BUILD_TYPE=RelWithDebInfo
# Build type names are not case-sensitive.
expect_refused release-lower-case -DCMAKE_BUILD_TYPE=release

openssl=$(command -v openssl) || { fail "no openssl tool to make a key"; exit 1; }
if "$openssl" genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/own.key.pem" 2>/dev/null &&
   "$openssl" pkey -in "$work/own.key.pem" -pubout -out "$work/own.pub.pem" 2>/dev/null; then
    if expect_configured release-own-key -DCMAKE_BUILD_TYPE=Release \
        -DQEL_RULESET_PUBKEY="$work/own.pub.pem"; then
        grep -q "DEVELOPMENT" "$work/release-own-key.log" &&
            fail "release-own-key: the output speaks of the development key"
        cmp -s <("$openssl" pkey -pubin -in "$work/own.pub.pem" -pubout) \
            "$work/build/generated/ruleset-signing.pub.pem" ||
            fail "release-own-key: the build does not embed the given key"
    fi
else
    fail "openssl could not make a key pair"
fi

if [ "$failures" -ne 0 ]; then
    echo "$failures of the checks over $runs configure runs failed" >&2
    exit 1
fi
echo "ok: $runs configure runs"
