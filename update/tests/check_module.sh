#!/bin/sh
# The module takes Lua from the interpreter that loads it and finds the relay
# library beside itself.
set -eu
module=$1
if readelf -d "$module" | grep NEEDED | grep -i lua; then
    echo "$module links a Lua library" >&2
    exit 1
fi
readelf -d "$module" | grep -q 'RPATH.*\[\$ORIGIN\]' || { echo "$module has no RPATH \$ORIGIN" >&2; exit 1; }
readelf -d "$module" | grep NEEDED | grep -q libnimrelay.so
lua5.2 -e "package.cpath = '$(dirname "$module")/?.so'
local update = require 'update'
local names = {}
for name, value in pairs(update) do assert(type(value) == 'function'); names[#names + 1] = name end
assert(#names == 13, 'module table has ' .. #names .. ' functions')"
