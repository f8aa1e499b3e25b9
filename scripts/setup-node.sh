#!/usr/bin/env bash
# Installs the npm packages of the emulator's independent test client (tests/emulator/node) from its
# committed package-lock.json. Skips the install when node_modules already matches the lock file.
set -euo pipefail
cd "$(dirname "$0")/../tests/emulator/node"

if ! command -v npm >/dev/null 2>&1; then
    echo "setup-node: npm is missing (scripts/setup.sh installs nodejs and npm)" >&2
    exit 1
fi
if [ -d node_modules ] && cmp -s package-lock.json node_modules/.corvane-lock; then
    exit 0
fi
echo "setup-node: npm ci in tests/emulator/node"
npm ci --no-audit --no-fund --loglevel=error
cp package-lock.json node_modules/.corvane-lock
