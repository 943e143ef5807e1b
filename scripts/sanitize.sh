#!/usr/bin/env bash
# Usage: scripts/sanitize.sh [--in-cluster]
#
# Builds the C++ tests and the extension module with AddressSanitizer and
# UBSan (build/asan, ZUN_SANITIZE=ON) and runs, against a throwaway server
# (tests/with_cluster.sh): ctest, the pytest suite (libasan preloaded into
# the Python process; leak detection off there, as CPython itself does not
# free everything at exit), then tools/leak_loop.py under LeakSanitizer at
# 2,000 and 10,000 queries, failing when what is lost grows with the count. Each part is bounded by a timeout. Not part of CI. Expects .venv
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

echo "== leak check: tools/leak_loop.py under LeakSanitizer, 2,000 and 10,000 queries"
# Full stacks: the interpreter is built without frame pointers, and the fast
# unwinder would stop at its first frame, hiding which allocations the
# driver asked for. CPython keeps some memory for good (interned strings of
# the modules it imports, the driver's own imports among them): the same at
# both lengths, so only what grows with the query count is a leak.
# exitcode=0: a leak is judged below, by what grows; other reports by the scan at the end.
leak_options="$common:detect_leaks=1:exitcode=0:fast_unwind_on_malloc=0:malloc_context_size=64"
for count in 2000 10000; do
  ASAN_OPTIONS="$leak_options:log_path=$reports/leaks-$count" LD_PRELOAD="$libasan" \
    PYTHONPATH="$PWD/build/asan/pkg" PYTHONMALLOC=malloc \
    timeout 900 .venv/bin/python -P tools/leak_loop.py "$count" || failed=1
done
.venv/bin/python - "$reports" "$PWD/src/" <<'PY' || failed=1
import glob, re, sys
from collections import Counter

reports, sources = sys.argv[1], sys.argv[2]


def records(count):
    """(bytes, stack, through the driver) of each leak record of one run;
    the stack without addresses, so that the two runs compare."""
    found = []
    for path in glob.glob(f"{reports}/leaks-{count}.*"):
        text = open(path, errors="replace").read()
        for block in re.split(r"\n(?=(?:Direct|Indirect) leak of )", text):
            head = re.match(r"(?:Direct|Indirect) leak of (\d+) byte", block)
            if not head:
                continue
            frames = tuple(re.sub(r"^\s*#\d+ 0x[0-9a-f]+ ", "", line) for line in block.splitlines()[1:]
                           if line.lstrip().startswith("#"))
            ours = any(sources in frame or "_zun_driver" in frame for frame in frames)
            found.append((int(head.group(1)), frames, ours))
    return found


short, long = records(2000), records(10000)
by_stack = Counter()
for size, frames, _ in short:
    by_stack[frames] -= size
for size, frames, _ in long:
    by_stack[frames] += size
grown = {frames: size for frames, size in by_stack.items() if size > 0}
growth = sum(size for _, frames, _ in long) - sum(size for _, frames, _ in short)
once = sum(size for size, _, ours in long if ours)
# One more allocation every other query of the 8,000 more is far above this.
if growth > 4096:
    for frames, size in sorted(grown.items(), key=lambda item: -item[1])[:10]:
        print(f"grew by {size} bytes:\n    " + "\n    ".join(frames[:30]), file=sys.stderr)
    print(f"leak check FAILED: {growth} more bytes lost after 10,000 queries than after 2,000 (reports in {reports})")
    sys.exit(1)
print(f"leak check: nothing grows with the query count; {once} bytes the driver's first calls made CPython "
      f"keep for good (its imports), the same at both lengths")
PY

for f in "$reports"/*; do
  [ -e "$f" ] || continue
  if grep -q "ERROR: AddressSanitizer\|runtime error:" "$f"; then
    echo "sanitizer report: $f"
    failed=1
  fi
done
[ "$failed" -eq 0 ] && echo "sanitize: all parts passed" || echo "sanitize: FAILED"
exit "$failed"
