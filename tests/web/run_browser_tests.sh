#!/usr/bin/env bash
# Runs the setup-page browser tests in headless Chromium.
#   run_browser_tests.sh install            installs the test tooling (playwright-core) from npm
#   run_browser_tests.sh FILE.test.js ...   runs those test files (installing first if needed)
# The browser is the system's Chromium (/usr/bin/chromium, or CHROMIUM_PATH); none is
# downloaded. The real-server tests take the server binary from LUMARO_SERVER.
set -euo pipefail
cd "$(dirname "$0")"

install() {
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
}

if [ "${1:-}" = "install" ]; then
  install
  exit 0
fi
if [ ! -f node_modules/playwright-core/package.json ]; then
  install
fi
exec node --test --test-concurrency=1 "$@"
