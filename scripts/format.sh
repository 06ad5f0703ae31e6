#!/usr/bin/env bash
# Formats every tracked C and C++ source and header of ours with the pinned
# clang-format and the tree's .clang-format. With --check, changes nothing and
# fails listing each file the formatter would change.
# Fuzz seeds and corpora are data, whatever their names, and are left alone.
set -euo pipefail
cd "$(dirname "$0")/.."
clang_format=clang-format-14
command -v "$clang_format" >/dev/null || { echo "format: $clang_format is missing; run scripts/install-deps.sh" >&2; exit 2; }

mapfile -t files < <(git ls-files -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' \
                       ':!:**/fuzz/*seeds/**' ':!:**/fuzz/corpus/**')

if [ "${1:-}" != "--check" ]; then
  "$clang_format" -i --style=file "${files[@]}"
  exit 0
fi
# One run over every file; each complaint starts with the file's name.
out=$("$clang_format" --dry-run -Werror --style=file "${files[@]}" 2>&1) && exit 0
mapfile -t unformatted < <(sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' <<<"$out" | sort -u)
if [ ${#unformatted[@]} -eq 0 ]; then
  echo "$out" >&2  # clang-format itself failed
  exit 2
fi
echo "These files are not formatted (scripts/format.sh formats them):" >&2
printf '  %s\n' "${unformatted[@]}" >&2
exit 1
