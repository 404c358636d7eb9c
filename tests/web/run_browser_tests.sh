#!/usr/bin/env bash
# Runs the setup-page browser tests in headless Chromium.
#   run_browser_tests.sh install            installs the test tooling (playwright-core) from npm
#                                           unless it is there already
#   run_browser_tests.sh FILE.test.js ...   runs those test files (installing first if needed)
# The browser is the system's Chromium (/usr/bin/chromium, or CHROMIUM_PATH); none is
# downloaded. The real-server tests take the server binary from LUMARO_SERVER.
set -euo pipefail
cd "$(dirname "$0")"

install() {
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
}

installed() {
  [ -f node_modules/playwright-core/package.json ] &&
    node -e 'const want = require("./package.json").devDependencies["playwright-core"];
             process.exit(require("playwright-core/package.json").version === want ? 0 : 1)'
}

if ! installed; then
  install
fi
if [ "${1:-}" = "install" ]; then
  exit 0
fi
exec node --test --test-concurrency=1 "$@"
