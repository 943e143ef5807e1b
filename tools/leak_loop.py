"""Runs 10,000 queries (or the count given as its argument) through one
driver and closes it: the loop that scripts/sanitize.sh runs under
LeakSanitizer, at two lengths, to find memory the driver loses. Needs a
throwaway server (tests/with_cluster.sh)."""

import os
import sys

from django_zun._zun_driver import PgDriver

env = os.environ
drv = PgDriver.connect(env["ZUN_TEST_HOST"], int(env["ZUN_TEST_PORT"]), env["ZUN_TEST_DB"],
                       env["ZUN_TEST_USER_TRUST"], "", pool_size=2, sslmode="disable")
count = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000
for i in range(count):
    match i % 4:
        case 0:
            drv.query_sync("SELECT $1::int8, $2::text, now(), ARRAY[1.5, NULL]::numeric[]", [i, f"row {i}"])
        case 1:
            drv.fetch_dicts_sync("SELECT g AS n, 'x' || g AS t FROM generate_series(1, 5) g", [], ["n", "t"])
        case 2:
            try:
                drv.query_sync("SELECT 1 / $1::int4", [0])
            except Exception:
                pass
        case 3:
            drv.execute_sync("SELECT $1::jsonb", ['{"k": [1, 2]}'])
drv.close_sync()
print(f"leak loop: {count} queries done")
