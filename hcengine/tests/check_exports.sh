#!/usr/bin/env bash
# The library exports its C entry points under plain names, takes every
# tavo_ symbol from the process that loads it, and keeps the sizes of its
# exported classes' virtual-function tables.
set -euo pipefail
lib=$1
defined=$(nm -D --defined-only "$lib")
undefined=$(nm -D --undefined-only "$lib")
status=0
for fn in InitHCEngine FiniHCEngine DoHealthCheck; do
  if ! grep -qE "^[0-9a-f]+ T ${fn}\$" <<<"$defined"; then
    echo "FAIL: $fn is not exported unmangled"; status=1
  fi
done
if grep -E ' tavo_|send_tavo_' <<<"$defined"; then
  echo "FAIL: the library defines host symbols"; status=1
fi
for sym in tavo_log_mask tavo_event_alloc send_tavo_event_async tavo_event_release tavo_event_free_hc_cat_common; do
  if ! grep -qE " U ${sym}\$" <<<"$undefined"; then
    echo "FAIL: $sym is not taken from the host"; status=1
  fi
done
# The virtual-function tables of the exported classes keep their sizes, part
# of the layout the loading process compiles against (see hcengine.h).
sized=$(nm -DS --defined-only "$lib")
for entry in _ZTV14HCCategoryBase:64 _ZTV16HCCategoryCommon:64 _ZTV8HCEngine:32 _ZTV15HCMonitorThread:32; do
  sym=${entry%%:*} want=${entry##*:}
  hex=$(awk -v s="$sym" '$4 == s {print $2}' <<<"$sized")
  if [ -z "$hex" ] || [ $((16#$hex)) -ne "$want" ]; then
    echo "FAIL: $sym is not $want bytes"; status=1
  fi
done
[ $status -eq 0 ] && echo "exports as expected"
exit $status
