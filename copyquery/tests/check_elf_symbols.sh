#!/bin/sh
# The library must leave SHA-1 to the process that loads it and export only
# its entry point, under its plain name.
set -eu
lib=$1
status=0

needed=$(readelf -d "$lib" | grep '(NEEDED)' || true)
if printf '%s\n' "$needed" | grep -Eq 'lib(crypto|ssl)'; then
    echo "links a crypto library:"; printf '%s\n' "$needed"; status=1
fi

exports=$(nm -D --defined-only "$lib" | awk '{ print $NF }' | sort)
if [ "$exports" != "query_copy_file" ]; then
    echo "exports other than query_copy_file:"; printf '%s\n' "$exports"; status=1
fi
nm -D --defined-only "$lib" | grep -Eq '^[0-9a-f]+ T query_copy_file$' || {
    echo "query_copy_file is not an exported function"; status=1
}

undefined=$(nm -D --undefined-only "$lib" | awk '{ print $NF }')
for sym in SHA1_Init SHA1_Update SHA1_Final; do
    printf '%s\n' "$undefined" | grep -qx "$sym" || {
        echo "$sym is not taken from the loading process"; status=1
    }
done
exit $status
