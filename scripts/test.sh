#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test: the page's tests, the core
# and program tests, then the core again under AddressSanitizer+UBSan and the queue and worker
# under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"

(cd web && npx vitest run)

# WebEngine runs as root here and has no GPU: test environment only, never the program's.
export QTWEBENGINE_DISABLE_SANDBOX=1
export QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu
export QT_QPA_PLATFORM=xcb
# Xvfb picks a free display and writes its number once it accepts connections.
exec {xvfb_out}< <(exec Xvfb -displayfd 1 -screen 0 1600x1000x24 -nolisten tcp 2>/dev/null)
xvfb_pid=$!
trap 'kill $xvfb_pid 2>/dev/null || true' EXIT
if ! read -r display_number <&"$xvfb_out"; then
  echo "test.sh: Xvfb did not start" >&2
  exit 1
fi
exec {xvfb_out}<&-
export DISPLAY=:$display_number
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 600

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVOCALITH_WITH_QT=OFF \
  -DVOCALITH_BENCHMARKS=OFF -DVOCALITH_SANITIZE=address,undefined
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 600

cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOCALITH_WITH_QT=OFF \
  -DVOCALITH_BENCHMARKS=OFF -DVOCALITH_SANITIZE=thread
# Only the tests that start threads of their own run here.
cmake --build build-tsan -j "$jobs" --target vocalith_test_programs logger_init_test task_queue_test \
  task_worker_test command_test
ctest --test-dir build-tsan --output-on-failure -j "$jobs" --timeout 600 -L tsan
