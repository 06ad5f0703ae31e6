#!/bin/sh
# Fails when a repository path named in the docs does not exist. A path is a
# code span holding a "/" and nothing but path characters. Paths of an
# installed or running agent are written with a placeholder or from the root
# ("<workdir>/x.log", "/etc/x"), and those, wildcards, build outputs and URLs
# are left alone.
# Usage: check_paths.sh SOURCE_DIR DOC...
set -eu
root=$1
shift
missing=0
tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT
for doc in "$@"; do
    [ -f "$root/$doc" ] || { echo "$doc: no such document"; missing=1; continue; }
    # One span per line, so spans with blanks (commands, texts) stay whole and are left alone.
    grep -o '`[^`]*`' "$root/$doc" | tr -d '`' | sort -u > "$tmp"
    while IFS= read -r path; do
        case $path in
            */*) ;;
            *) continue ;;
        esac
        case $path in
            *[!A-Za-z0-9_./+-]*) continue ;;
            /* | build/* | build-*/* | http*) continue ;;
        esac
        if [ ! -e "$root/$path" ]; then
            echo "$doc names '$path', which does not exist"
            missing=1
        fi
    done < "$tmp"
done
exit $missing
