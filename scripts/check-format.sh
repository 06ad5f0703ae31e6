#!/usr/bin/env bash
# Fails listing each file that scripts/format.sh would change.
exec "$(dirname "$0")/format.sh" --check
