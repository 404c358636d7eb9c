#!/usr/bin/env bash
# Runs the web app's browser tests (or the benchmark) in headless Chromium.
#   run_tests.sh FILE.js ...   runs those test files with node's test runner
# playwright-core comes from npm (installed here unless it is there already); the browser is the
# system's Chromium (/usr/bin/chromium, or CHROMIUM_PATH). LUMARO_SERVER and LUMARO_RELAY name
# the programs (default: build/lumaroserver and build/relayd/lumarorelay).
set -euo pipefail
cd "$(dirname "$0")"

installed() {
  [ -f node_modules/playwright-core/package.json ] &&
    node -e 'const want = require("./package.json").devDependencies["playwright-core"];
             process.exit(require("playwright-core/package.json").version === want ? 0 : 1)'
}

if ! installed; then
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
fi
exec node --test --test-concurrency=1 "$@"
