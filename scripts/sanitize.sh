#!/usr/bin/env bash
# Usage: scripts/sanitize.sh [--in-cluster]
#
# Builds the C++ tests and the extension module with AddressSanitizer and
# UBSan (build/asan, ZUN_SANITIZE=ON) and runs, against a throwaway server
# (tests/with_cluster.sh): ctest, the pytest suite (libasan preloaded into
# the Python process; leak detection off there, as CPython itself does not
# free everything at exit), then tools/leak_loop.py (10,000 queries) under
# LeakSanitizer, failing only on leaks whose allocation passed through the
# driver. Each part is bounded by a timeout. Not part of CI. Expects .venv
# (scripts/setup.sh or the set-up in README.md). Exits non-zero if any part
# failed; sanitizer reports are kept under build/asan/reports/.
set -uo pipefail
cd "$(dirname "$0")/.."
unset PYTHONPATH
export PATH="$PWD/.venv/bin:$PATH"

if [ "${1:-}" != "--in-cluster" ]; then
  jobs=${ZUN_SANITIZE_BUILD_JOBS:-3}
  cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZUN_SANITIZE=ON -DZUN_BUILD_TESTS=ON \
    -DPython_EXECUTABLE="$PWD/.venv/bin/python" -DZUN_MODULE_OUTPUT_DIR="$PWD/build/asan/pkg/django_zun" \
    >/dev/null || exit 1
  cmake --build build/asan -j "$jobs" || exit 1
  # The package's Python files beside the instrumented module.
  cp python/django_zun/*.py build/asan/pkg/django_zun/
  exec bash tests/with_cluster.sh bash scripts/sanitize.sh --in-cluster
fi

reports=$PWD/build/asan/reports
rm -rf "$reports"
mkdir -p "$reports"
# libstdc++ goes in with libasan: the interpreter does not link it, and
# ASan must find its __cxa_throw when the module brings it in later.
libasan="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
common="abort_on_error=0:halt_on_error=1:print_summary=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"
failed=0

echo "== ctest under ASan+UBSan"
ASAN_OPTIONS="$common:detect_leaks=1:log_path=$reports/ctest" \
  timeout 900 ctest --test-dir build/asan --output-on-failure --no-tests=error -j 4 --timeout 300 || failed=1

echo "== pytest under ASan+UBSan (leaks not checked)"
ASAN_OPTIONS="$common:detect_leaks=0:log_path=$reports/pytest" LD_PRELOAD="$libasan" \
  PYTHONPATH="$PWD/build/asan/pkg" PYTHONMALLOC=malloc \
  timeout 1200 .venv/bin/python -P -m pytest tests/python -q -p no:cacheprovider || failed=1

echo "== leak check: tools/leak_loop.py under LeakSanitizer"
ASAN_OPTIONS="$common:detect_leaks=1:log_path=$reports/leaks" LD_PRELOAD="$libasan" \
  PYTHONPATH="$PWD/build/asan/pkg" PYTHONMALLOC=malloc \
  timeout 900 .venv/bin/python -P tools/leak_loop.py
# CPython's own leftovers at exit are reported too; only a leak whose
# allocation stack passes through the driver counts.
if ls "$reports"/leaks.* >/dev/null 2>&1; then
  ours=$(.venv/bin/python - "$reports" <<'PY'
import glob, re, sys
count = 0
for path in glob.glob(sys.argv[1] + "/leaks.*"):
    for block in re.split(r"\n(?=(?:Direct|Indirect) leak of )", open(path, errors="replace").read()):
        if block.startswith(("Direct leak", "Indirect leak")) and ("_zun_driver" in block or "/src/" in block):
            count += 1
            print(block.strip()[:3000], file=sys.stderr)
print(count)
PY
)
  if [ "$ours" != "0" ]; then
    echo "leak check FAILED: $ours leak records through the driver (reports in $reports)"
    failed=1
  else
    echo "leak check: no leak through the driver (CPython's own: see $reports)"
  fi
else
  echo "leak check: no leaks reported"
fi

for f in "$reports"/*; do
  [ -e "$f" ] || continue
  if grep -q "ERROR: AddressSanitizer\|runtime error:" "$f"; then
    echo "sanitizer report: $f"
    failed=1
  fi
done
[ "$failed" -eq 0 ] && echo "sanitize: all parts passed" || echo "sanitize: FAILED"
exit "$failed"
