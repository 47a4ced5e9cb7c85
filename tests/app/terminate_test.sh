#!/bin/sh
# SIGTERM stops the editor as closing its window does: it exits with 0, the
# engine stops and the debug log is closed with its last line. Twice: once
# with the editor idle, once while the engine's start holds a repair
# question open (the question is answered Cancel: the disk stays as it was).
# Usage: terminate_test.sh EDITOR
set -u
editor=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir" || exit 1

# run DISK READY: starts the editor on DISK, waits (at most a minute) until
# the debug log holds READY, sends SIGTERM and checks the end.
run() {
    rm -f "$dir/debug.txt"
    QT_QPA_PLATFORM=offscreen KW_DISKS="$1" "$editor" "/DBG=$dir/debug.txt" >"$dir/out.txt" 2>&1 &
    pid=$!
    tries=0
    until grep -q "$2" "$dir/debug.txt" 2>/dev/null; do
        tries=$((tries + 1))
        if [ "$tries" -gt 600 ] || ! kill -0 "$pid" 2>/dev/null; then
            echo "the editor did not start"; cat "$dir/out.txt"; kill "$pid" 2>/dev/null; exit 1
        fi
        sleep 0.1
    done
    sleep 1
    kill -TERM "$pid"
    tries=0
    while kill -0 "$pid" 2>/dev/null; do
        tries=$((tries + 1))
        if [ "$tries" -gt 300 ]; then
            echo "the editor ignored SIGTERM"; kill -KILL "$pid"; exit 1
        fi
        sleep 0.1
    done
    wait "$pid"
    status=$?
    if [ "$status" -ne 0 ]; then
        echo "exit status $status after SIGTERM"; cat "$dir/out.txt"; exit 1
    fi
    if ! grep -q "DbgMgr->Uninit" "$dir/debug.txt"; then
        echo "the debug log was not closed:"; tail -5 "$dir/debug.txt"; exit 1
    fi
}

truncate -s 1M "$dir/disk.img"
run "$dir/disk.img" "Exiting enStartEngine"

# A logical partition past the end of its extended partition: the start asks
# whether to repair the table and waits for the answer.
truncate -s 64M "$dir/ext.img"
printf 'label: dos\n2048,20000,6\n30000,100000,5\n32048,40000,6\n' | sfdisk -q "$dir/ext.img" || exit 1
printf '\040\116\000\000' | dd of="$dir/ext.img" bs=1 seek=474 conv=notrunc status=none
cp "$dir/ext.img" "$dir/ext.before"
run "$dir/ext.img" "Date Generated"
cmp -s "$dir/ext.img" "$dir/ext.before" || { echo "the disk was written"; exit 1; }
