#!/usr/bin/env bash
# setup FOLDER PROGRAM: a folder holding a copy of PROGRAM in which nothing
# can be created; cleanup FOLDER: frees and removes it. Setting the
# immutable attribute needs root and a file system that keeps it; without
# them the folder stays writable and the test that uses it skips itself.
set -u
folder=$2
case $1 in
  setup)
    chattr -i "$folder" 2>/dev/null
    rm -rf "$folder"
    mkdir -p "$folder"
    cp "$3" "$folder/Dravelin.exe"
    chattr +i "$folder" 2>/dev/null || true
    ;;
  cleanup)
    chattr -i "$folder" 2>/dev/null
    rm -rf "$folder"
    ;;
esac
exit 0
