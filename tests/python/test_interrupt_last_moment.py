"""Ctrl-C in the last moment of a blocking call: after its wait last looked
for a signal (every 100 ms) and before it returned. Python would raise it
right after the call and drop what the call returned; the call raises it
itself instead, and what it had done is never lost without a word: a COPY's
chunk is the next pull's, a finish's outcome the next finish's, and every
other call's exception says that the call had completed and what became of
its work.

Timer sweeps (a real SIGALRM raising KeyboardInterrupt, as Ctrl-C's handler
does) across the whole wait of a pull, a COPY's finish, a commit and a
statement, and past their end, each shot checked against what the server
has; then every blocking call, each with a signal that lands in a wait too
short for the wait to look. Each runs in a child process of its own (see
test_interrupt)."""

from __future__ import annotations

import pytest

from test_interrupt import BARE, run_child

COMPLETED = "interrupted once the call had completed: "
COPY_UNKNOWN = (
    "COPY interrupted: the call was given up after the COPY's end was sent, so the outcome is unknown: "
    "the server may have stored its rows"
)
COMMIT_UNKNOWN = (
    "transaction interrupted: the call was given up after COMMIT was sent, so the outcome is unknown: "
    "the server may have committed the transaction"
)

SWEEP = BARE + r"""
signal.signal(signal.SIGALRM, signal.default_int_handler)
TABLE = "last_moment_%d" % os.getpid()
COMPLETED = "interrupted once the call had completed: "

def connect(**overrides):
    arguments = dict(pool_size=2, pool_min_size=0, sslmode="disable", application_name=TABLE)
    arguments.update(overrides)
    return zd.PgDriver.connect(HOST, PORT, DB, USER, "", **arguments)

checker = connect(application_name="checker")
drv = connect()

def notes(error):
    return getattr(error, "__notes__", [])

def shot(delay, call):
    # The call's value, or the KeyboardInterrupt the timer raised. A signal
    # that lands once the value is in the list, as the timer is turned off,
    # is Python's own moment and no concern of the call's.
    value = []
    signal.setitimer(signal.ITIMER_REAL, delay)
    try:
        try:
            value.append(call())
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
    except KeyboardInterrupt as interrupt:
        return value[0] if value else interrupt
    return value[0]

def settled():
    # What an interrupted call left running on the server has ended.
    for _ in range(600):
        busy = checker.query_sync(
            "SELECT count(*) FROM pg_stat_activity WHERE application_name = $1 AND state = 'active'",
            [TABLE])[0][0][0]
        if busy == 0:
            return
        time.sleep(0.05)
    raise SystemExit("a statement of the sweep ran on")

def stored():
    settled()
    return checker.query_sync(f"SELECT count(*) FROM {TABLE}", [])[0][0][0]

def outcome(call):
    try:
        return repr(call())
    except Exception as error:
        return f"{type(error).__name__}: {error}"

def delays(longest, step):
    # One shot far past the end first, so that a loaded machine's slower
    # calls still meet one that completes; then the sweep.
    count = int(longest / step) + 1
    return [longest * 10] + [max(step * k, 1e-4) for k in range(count)]

def report(seen, faults):
    print("faults", len(faults), faults[:3])
    print("seen", sorted(seen))

def slow_table(trigger):
    # The sweep's table, with `trigger` on it, which runs a function that
    # sleeps 0.25 s.
    checker.batch_execute_sync(
        f"CREATE TABLE {TABLE} (k int); "
        f"CREATE FUNCTION {TABLE}_slow() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
        "PERFORM pg_sleep(0.25); RETURN NULL; END $$; " + trigger)

def sweep(judge):
    # judge(delay) shoots once and says what kind of outcome it met,
    # whether the server agrees, and the call's value.
    seen, faults = set(), []
    for delay in delays(0.35, 0.005):
        kind, good, value = judge(delay)
        seen.add(kind)
        if not good:
            faults.append((delay, kind, notes(value) if isinstance(value, KeyboardInterrupt) else value, stored()))
        checker.execute_sync(f"TRUNCATE {TABLE}", [])
    report(seen, faults)
"""

# A COPY TO STDOUT whose rows come 0.12 s apart: a pull's wait looks for a
# signal at 100 ms, so a shot between that look and the row's arrival lands
# in the wait's last moment. Every pull of a COPY gets the same delay; the
# reader reads on after each KeyboardInterrupt. Whatever the moment, the
# rows it gets are 1, 2, ... without a gap or a repeat: all of them, or,
# after a pull given up in its wait (which ends the COPY), those before.
PULL_SWEEP = SWEEP + r"""
ROWS = 4
# Rows longer than the server's output buffer, so that each goes out alone.
COPY = f"COPY (SELECT g, repeat('x', 9000), pg_sleep(0.12) FROM generate_series(1, {ROWS}) g) TO STDOUT"
seen, faults = set(), []
for delay in delays(0.15, 0.005):
    out = drv.copy_out_sync(COPY)
    got, kept, ended = [], False, False
    while True:
        try:
            value = shot(delay, lambda: next(out, None))
        except RuntimeError:
            # A pull given up in its wait ended the COPY, and the next says so.
            ended = True
            break
        if isinstance(value, KeyboardInterrupt):
            kept = kept or any(note.startswith(COMPLETED) for note in notes(value))
            continue
        if value is None:
            break
        got.append(int(value.split(b"\t")[0]))
    out.close()
    whole = got == list(range(1, ROWS + 1))
    if got != list(range(1, len(got) + 1)) or not (whole or ended):
        faults.append((delay, got, ended))
    seen.add("kept" if kept and whole else "ended" if ended else "whole")
report(seen, faults)
"""

# A COPY on a checkout of its own whose end takes 0.25 s: a statement
# trigger sleeps there. Each shot's outcome against what the server stored:
# a count the call returned; a completed note, and the next finish returns
# the count; the end given up once sent (the outcome unknown, and said);
# or nothing sent at all (a Ctrl-C pending as the call began), the COPY
# still open for the next finish.
FINISH_SWEEP = SWEEP + r"""
slow_table(f"CREATE TRIGGER slow AFTER INSERT ON {TABLE} FOR EACH STATEMENT EXECUTE FUNCTION {TABLE}_slow()")

def judge(delay):
    copy = drv.copy_in_sync(f"COPY {TABLE} FROM STDIN")
    copy.write_sync(b"1\n2\n3\n")
    value = shot(delay, copy.finish_sync)
    if not isinstance(value, KeyboardInterrupt):
        return "returned", value == 3 and stored() == 3, value
    if any(note.startswith(COMPLETED) for note in notes(value)):
        return "kept", copy.finish_sync() == 3 and stored() == 3, value
    if notes(value):
        later = outcome(copy.finish_sync)
        return "unknown", later == "ConnectionError: " + notes(value)[0] and stored() in (0, 3), value
    return "nothing sent", stored() == 0 and copy.finish_sync() == 3 and stored() == 3, value

sweep(judge)
"""

# A transaction whose COMMIT takes 0.25 s: a deferred constraint trigger
# sleeps at it. Each shot's outcome against what the server committed: the
# call returned; a completed note that says it committed, and the
# transaction is over; the COMMIT given up once sent (the outcome unknown,
# and said); or nothing sent, the transaction still open.
COMMIT_SWEEP = SWEEP + r"""
slow_table(f"CREATE CONSTRAINT TRIGGER slow AFTER INSERT ON {TABLE} "
           f"DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION {TABLE}_slow()")

def judge(delay):
    tx = drv.begin()
    tx.execute_sync(f"INSERT INTO {TABLE} VALUES (1)", [])
    value = shot(delay, tx.commit_sync)
    if not isinstance(value, KeyboardInterrupt):
        return "returned", value is None and stored() == 1, value
    if notes(value) == [COMPLETED + "the transaction was committed"]:
        over = outcome(tx.commit_sync) == "RuntimeError: transaction already finished"
        return "completed", stored() == 1 and over, value
    if notes(value):
        later = outcome(tx.commit_sync)
        return "unknown", later == "ConnectionError: " + notes(value)[0] and stored() in (0, 1), value
    return "nothing sent", stored() == 0 and tx.commit_sync() is None and stored() == 1, value

sweep(judge)
"""

# A statement that takes 0.25 s and writes a row: the call returned and the
# row is there; a completed note, and the row is there; or the call was
# given up in its wait (its statement cancelled) or before it sent it.
STATEMENT_SWEEP = SWEEP + r"""
checker.batch_execute_sync(f"CREATE TABLE {TABLE} (k int)")
INSERT = f"INSERT INTO {TABLE} SELECT 1 FROM pg_sleep(0.25)"

def judge(delay):
    value = shot(delay, lambda: drv.execute_sync(INSERT, []))
    if not isinstance(value, KeyboardInterrupt):
        return "returned", value == 1 and stored() == 1, value
    if notes(value) == [COMPLETED + "the statement ran to its end, and its result was dropped"]:
        return "completed", stored() == 1, value
    # Given up in its wait: its cancel request may land once the statement
    # is over.
    return "stopped", not notes(value) and stored() in (0, 1), value

sweep(judge)
"""

# Each sweep, and the outcomes it must have met: the last moment among them.
SWEEPS = {
    "pull": (PULL_SWEEP, {"kept", "whole"}),
    "copy finish": (FINISH_SWEEP, {"returned", "kept"}),
    "commit": (COMMIT_SWEEP, {"returned", "completed"}),
    "statement": (STATEMENT_SWEEP, {"returned", "completed"}),
}


@pytest.mark.parametrize("sweep", list(SWEEPS))
def test_a_timer_swept_across_a_wait_and_past_it_loses_nothing(cluster, sweep):
    program, must_see = SWEEPS[sweep]
    out = run_child(cluster, "", prelude=program, timeout=600)
    faults, seen = out.splitlines()[-2:]
    assert faults == "faults 0 []", out
    assert must_see <= set(eval(seen.removeprefix("seen "))), out


# Every blocking call, with a wait shorter than the 100 ms after which it
# first looks for a signal, and a timer that lands inside that wait: the
# signal is met only once the call's work is over. A loaded machine may
# stretch the wait past its first look, which then gives the call up
# instead: such shots are tried again. Each case makes its call ready and
# says what the note must say and how to check that the work was done.
EVERY_CALL = SWEEP + r"""
import django
from django.conf import settings
if not settings.configured:
    settings.configure(INSTALLED_APPS=["django.contrib.contenttypes"])
django.setup()
from django.db import models

class Book(models.Model):
    class Meta:
        app_label = "last_moment"

SLOW_COPY = TABLE + "_copy"
checker.batch_execute_sync(
    f"CREATE TABLE {TABLE} (k int); CREATE TABLE {SLOW_COPY} (k int); "
    f"CREATE FUNCTION {TABLE}_slow() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
    "PERFORM pg_sleep(0.06); RETURN NULL; END $$; "
    f"CREATE TRIGGER slow AFTER INSERT ON {SLOW_COPY} FOR EACH STATEMENT EXECUTE FUNCTION {TABLE}_slow()")
SLEEP = "SELECT pg_sleep(0.06)"
INSERT = f"INSERT INTO {TABLE} SELECT 1 FROM pg_sleep(0.06)"
RAN = "the statement ran to its end, and its result was dropped"
COPY_IN_DROPPED = "the COPY it started was dropped, which aborts it: the server stores none of its rows"
COPY_OUT_DROPPED = "the COPY it started was dropped, which ends it"

def rows(table=TABLE):
    return checker.query_sync(f"SELECT count(*) FROM {table}", [])[0][0][0]

def running(like):
    return checker.query_sync("SELECT count(*) FROM pg_stat_activity WHERE application_name = $1 "
                              "AND state = 'active' AND query LIKE $2", [TABLE, like])[0][0][0] > 0

def busy(run, like="SELECT pg_sleep%"):
    # `run` on a thread of its own, seen running on the server before the
    # call starts: what the call waits behind.
    thread = threading.Thread(target=run)
    thread.start()
    for _ in range(5000):
        if running(like):
            return thread
        time.sleep(0.001)
    raise SystemExit("the busy statement never ran")

def always():
    return True

def on_driver(call, check=always):
    return lambda: (call, check, [])

def behind_a_busy_pool(open_call):
    def prepare():
        single = connect(pool_size=1)
        return (lambda: open_call(single)), always, [busy(lambda: single.query_sync(SLEEP, []))]
    return prepare

def behind_a_busy_pin(pin_call):
    def prepare():
        tx = drv.begin()
        tx.execute_sync("SAVEPOINT s", [])
        return (lambda: pin_call(tx)), always, [busy(lambda: tx.query_sync(SLEEP, []))]
    return prepare

def slow_commit():
    tx = drv.begin()
    tx.batch_execute_sync(
        "CREATE TEMP TABLE t (k int) ON COMMIT DROP; "
        f"CREATE CONSTRAINT TRIGGER slow AFTER INSERT ON t DEFERRABLE INITIALLY DEFERRED "
        f"FOR EACH ROW EXECUTE FUNCTION {TABLE}_slow(); INSERT INTO t VALUES (1); INSERT INTO {TABLE} VALUES (1)")
    check = lambda: rows() == 1 and outcome(tx.commit_sync) == "RuntimeError: transaction already finished"
    return tx.commit_sync, check, []

def slow_finish():
    copy = drv.copy_in_sync(f"COPY {SLOW_COPY} FROM STDIN")
    copy.write_sync(b"1\n2\n")
    return copy.finish_sync, lambda: copy.finish_sync() == 2 and rows(SLOW_COPY) == 2, []

def rows_apart(seconds):
    return drv.copy_out_sync(
        f"COPY (SELECT g, repeat('x', 9000), pg_sleep({seconds}) FROM generate_series(1, 2) g) TO STDOUT")

def slow_pull():
    out = rows_apart(0.06)
    return (lambda: next(out)), lambda: next(out).startswith(b"1\t") and next(out).startswith(b"2\t"), []

def close_behind_a_pull():
    out = rows_apart(0.06)
    thread = busy(lambda: next(out, None), like="COPY%")
    return out.close, lambda: next(out, "ended") == "ended", [thread]

def close_sync():
    own = connect()
    own.query_sync("SELECT 1", [])
    return own.close_sync, lambda: outcome(lambda: own.query_sync("SELECT 1", [])).startswith("ConnectionError"), []

CASES = {
    "query_sync": (on_driver(lambda: drv.query_sync(SLEEP, [])), RAN),
    "execute_sync": (on_driver(lambda: drv.execute_sync(INSERT, []), lambda: rows() == 1), RAN),
    "fetch_dicts_sync": (on_driver(lambda: drv.fetch_dicts_sync(SLEEP, [], ["s"])), RAN),
    "fetch_models_sync": (on_driver(lambda: drv.fetch_models_sync(SLEEP, [], ["s"], Book, "default")), RAN),
    "batch_execute_sync": (on_driver(lambda: drv.batch_execute_sync(INSERT), lambda: rows() == 1),
                           "the statements ran to their end"),
    "begin": (behind_a_busy_pool(lambda d: d.begin()), "the transaction it began was dropped, which rolls it back"),
    "pin": (behind_a_busy_pool(lambda d: d.pin()), "the pin it made was dropped, which gives its connection back"),
    "copy_in_sync": (behind_a_busy_pool(lambda d: d.copy_in_sync(f"COPY {TABLE} FROM STDIN")), COPY_IN_DROPPED),
    "copy_out_sync": (behind_a_busy_pool(lambda d: d.copy_out_sync("COPY (SELECT 1) TO STDOUT")), COPY_OUT_DROPPED),
    "close_sync": (close_sync, "the driver's pool was closed"),
    "transaction query_sync": (behind_a_busy_pin(lambda t: t.query_sync("SELECT 1", [])), RAN),
    "transaction execute_sync": (behind_a_busy_pin(lambda t: t.execute_sync("SELECT 1", [])), RAN),
    "transaction batch_execute_sync": (behind_a_busy_pin(lambda t: t.batch_execute_sync("SELECT 1")),
                                       "the statements ran to their end"),
    "savepoint": (behind_a_busy_pin(lambda t: t.savepoint("inner")), "the savepoint was set"),
    "savepoint_rollback": (behind_a_busy_pin(lambda t: t.savepoint_rollback("s")),
                           "the transaction was rolled back to the savepoint"),
    "savepoint_release": (behind_a_busy_pin(lambda t: t.savepoint_release("s")), "the savepoint was released"),
    "rollback_sync": (behind_a_busy_pin(lambda t: t.rollback_sync()), "the transaction was rolled back"),
    "release_sync": (behind_a_busy_pin(lambda t: t.release_sync()), "the transaction was released"),
    "transaction copy_in_sync": (behind_a_busy_pin(lambda t: t.copy_in_sync(f"COPY {TABLE} FROM STDIN")),
                                 COPY_IN_DROPPED),
    "transaction copy_out_sync": (behind_a_busy_pin(lambda t: t.copy_out_sync("COPY (SELECT 1) TO STDOUT")),
                                  COPY_OUT_DROPPED),
    "commit_sync": (slow_commit, "the transaction was committed"),
    "PgCopyIn finish_sync": (
        slow_finish, "the COPY was finished, and the next finish_sync returns its row count, or raises its error"),
    "PgCopyOut next": (slow_pull, "what it took off the COPY's stream is kept for the next pull"),
    "PgCopyOut close": (close_behind_a_pull, "the COPY was ended"),
}

# When the timer fires: inside a wait shorter than the first look, tried
# again and again; close_sync, whose wait lasts a little over 100 ms while
# the connections' sockets close, is swept past that first look instead.
SHOTS = {"close_sync": [0.096 + 0.002 * k for k in range(40)]}

for name, (prepare, done) in CASES.items():
    result = "never met once its work was done"
    for delay in SHOTS.get(name, [0.015] * 20):
        call, check, threads = prepare()
        value = shot(delay, call)
        for thread in threads:
            thread.join()
        said = [note for note in notes(value) if note.startswith(COMPLETED)] if isinstance(value, KeyboardInterrupt) else []
        if said:
            result = "said" if said == [COMPLETED + done] and check() else f"said {said}, check {check()}"
            break
    settled()
    checker.execute_sync(f"TRUNCATE {TABLE}, {SLOW_COPY}", [])
    print(f"{name}|{result}")
"""


def test_every_blocking_call_met_by_a_signal_once_its_work_is_done_says_so(cluster):
    out = run_child(cluster, "", prelude=EVERY_CALL, timeout=600)
    results = dict(line.split("|") for line in out.splitlines() if "|" in line)
    assert len(results) == 24 and set(results.values()) == {"said"}, out
