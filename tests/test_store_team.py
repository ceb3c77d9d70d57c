"""One store shared by a team: several processes importing at once, several
servers over one database, servers killed, the database restarted, and a
store made by the previous schema upgraded in place. Every test runs on each
back end (see the `backend` fixture)."""

import asyncio
import glob
import http.client
import json
import os
import signal
import subprocess
import sys
import threading
import time
import urllib.parse

import pytest

from test_store import build_run, walk, write
from vexa.reporter.explorer import Explorer
from vexa.reporter.server.run import Server
from vexa.reporter.store import Store, StoreClient, StoreError, sql
from vexa.reportserver import ResultsFileClient

IMPORTS = """
import sys
from vexa.reporter.store import Store
with Store(sys.argv[1]) as store:
    for path in sys.argv[2:]:
        store.import_file(path)
"""


def get(url, target, timeout=30):
    parts = urllib.parse.urlsplit(url)
    conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=timeout)
    try:
        conn.request("GET", target)
        response = conn.getresponse()
        return response.status, json.loads(response.read())
    finally:
        conn.close()


def test_imports_from_several_processes_never_mix_runs(tmp_path, store_url):
    # Four runs, and two versions of one of them imported at the same time:
    # each run ends up whole, and the run imported twice as one version whole.
    runs = [build_run(["t%d" % n for n in range(5 + 10 * i)], list("abcd"), run_id="r%d" % i)
            for i in range(4)]
    files = [write(tmp_path, run, "r%d.json" % i) for i, run in enumerate(runs)]
    runs[0].add_task(id="late", seq_num=50).start()
    grown = write(tmp_path, runs[0], "r0-grown.json")
    Store(store_url).close()
    orders = [[files[0], files[1]], [grown, files[2]], [files[3], files[0]],
              [files[2], files[1], files[3]]]
    processes = [subprocess.Popen([sys.executable, "-c", IMPORTS, store_url, *paths],
                                  stderr=subprocess.PIPE, text=True) for paths in orders]
    for process in processes:
        _, err = process.communicate(timeout=300)
        assert process.returncode == 0, err
    with Store(store_url) as store:
        stored = {r["id"]: r for r in store.runs()[0]}
        assert sorted(stored) == ["r0", "r1", "r2", "r3"]
        for i, run_id in enumerate(["r0", "r1", "r2", "r3"]):
            browsed = Explorer(StoreClient(store, stored[run_id]["key"]))
            path = grown if "late" in browsed._obj["tasks"] else files[i]
            assert walk(browsed, Explorer(ResultsFileClient(path))) == stored[run_id]["nodes"]


def test_a_store_made_by_the_previous_schema_is_upgraded_in_place(backend, store_url, monkeypatch):
    with Store(store_url) as old:
        key = old.store_tree(build_run(["t"], ["a", "b"]))["key"]
        before = old.node(key, ["t", "b"])
    current = sql.SCHEMA_VERSION
    monkeypatch.setattr(sql, "SCHEMA_VERSION", current + 1)
    # An upgrade that fails half way leaves the store as it was.
    monkeypatch.setitem(sql.UPGRADES, current, lambda dialect: [
        "CREATE INDEX runs_by_host ON runs (host)", "ALTER TABLE nowhere ADD COLUMN x INTEGER"])
    with pytest.raises(StoreError, match="nowhere"):
        Store(store_url)
    assert backend.execute(store_url, "SELECT value FROM meta WHERE name = 'schema_version'") == [
        (str(current),)]
    with pytest.raises(Exception):
        backend.execute(store_url, "DROP INDEX runs_by_host")
    monkeypatch.setitem(sql.UPGRADES, current, lambda dialect: [
        "CREATE INDEX runs_by_host ON runs (host)",
        "ALTER TABLE runs ADD COLUMN owner TEXT",
        "UPDATE runs SET owner = host"])
    with Store(store_url) as new:
        assert new.schema_version() == current + 1
        assert new.node(key, ["t", "b"]) == before
        assert new.store_tree(build_run(["t"], ["a"], run_id="after"))["action"] == "added"
    assert backend.execute(store_url, "SELECT owner FROM runs WHERE key = %d" % key) == [("lab",)]


def vexa(*args, env):
    return subprocess.Popen([sys.executable, "-m", "vexa.cli", *args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)


def started(process):
    line = process.stdout.readline()
    assert line.startswith("serving "), process.stderr.read()
    return line.split(" at ")[1].strip()


def test_servers_share_one_store_and_survive_one_killed(tmp_path, backend, store_url):
    env = dict(os.environ, VEXA_STORE=store_url)
    env.pop("VEXA_TOKEN", None)
    big = build_run(["t%d" % n for n in range(40)], ["s%d" % n for n in range(40)], run_id="big")
    first = write(tmp_path, build_run(["t"], ["a"], run_id="first"), "first.json")
    Store(store_url).close()
    a = vexa("serve", first, "--port", "0", env=env)
    b = vexa("serve", "--port", "0", "--workers", "2", env=env)
    try:
        url_a, url_b = started(a), started(b)
        # A run imported through one server is served by the other at once.
        status, page = get(url_b, "/api/v1/runs")
        assert status == 200 and [r["id"] for r in page["runs"]] == ["first"]
        key = page["runs"][0]["key"]
        assert get(url_a, "/api/v1/runs/%d/node?path=%%5B%%22t%%22%%5D" % key) == \
            get(url_b, "/api/v1/runs/%d/node?path=%%5B%%22t%%22%%5D" % key)
        importer = vexa("store", "import", write(tmp_path, big, "big.json"), env=env)
        assert importer.wait(timeout=300) == 0
        status, page = get(url_a, "/api/v1/runs?name=big")
        big_key = page["runs"][0]["key"]
        # Server A killed while it answers a long request: B goes on serving.
        answers = []
        slow = threading.Thread(target=lambda: answers.append(_try_get(
            url_a, "/api/v1/diff?old=%d&new=%d" % (key, big_key))))
        slow.start()
        time.sleep(0.05)
        a.send_signal(signal.SIGKILL)
        a.wait()
        slow.join(timeout=60)
        assert not slow.is_alive()
        status, page = get(url_b, "/api/v1/runs/%d/children?path=%%5B%%22t39%%22%%5D&limit=1000" % big_key)
        assert status == 200 and len(page["children"]) == 40
        c = vexa("serve", "--port", "0", env=env)
        try:
            assert get(started(c), "/api/v1/runs")[1] == get(url_b, "/api/v1/runs")[1]
        finally:
            c.terminate()
            c.wait()
    finally:
        for process in (a, b):
            if process.poll() is None:
                process.terminate()
                process.wait()


def _try_get(url, target):
    try:
        return get(url, target)
    except (OSError, http.client.HTTPException) as exc:
        return exc


def _pg_ctl(*args):
    """Run pg_ctl on the test cluster (as its owner, without a sanitizer preload)."""
    binary = sorted(glob.glob("/usr/lib/postgresql/*/bin/pg_ctl"))[-1:] or ["pg_ctl"]
    command = binary + ["-D", os.environ["VEXA_TEST_PGDATA"], "-w", *args]
    if os.geteuid() == 0:
        command = ["runuser", "-u", "postgres", "--"] + command
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    subprocess.run(command, check=True, env=env, stdout=subprocess.DEVNULL, timeout=120)


def test_a_database_restarted_under_a_server_fails_requests_cleanly_then_recovers(backend, store_url):
    if backend.name != "postgresql" or not os.environ.get("VEXA_TEST_PGDATA"):
        pytest.skip("needs a PostgreSQL cluster the tests may restart (VEXA_TEST_PGDATA)")
    with Store(store_url) as store:
        key = store.store_tree(build_run(["t"], ["a", "b"]))["key"]
        with Server(store, port=0) as server:
            target = "/api/v1/runs/%d/children?path=%%5B%%22t%%22%%5D" % key
            before = get(server.url, target)
            assert before[0] == 200
            _pg_ctl("restart", "-m", "fast")
            answers = []
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                started_at = time.monotonic()
                answers.append(get(server.url, target))
                assert time.monotonic() - started_at < 15  # never hangs
                if answers[-1][0] == 200:
                    break
            assert answers[-1] == before
            failures = answers[:-1]
            assert failures, "a request on a broken connection should have failed"
            for status, body in failures:
                assert status == 503 and "cannot be reached" in body["error"]
            # Writes recover too.
            assert store.store_tree(build_run(["t2"], ["a"], run_id="later"))["action"] == "added"


@pytest.mark.parametrize("command", [["store", "list"], ["store", "import", "x.json"],
                                     ["serve", "--port", "0"]])
@pytest.mark.parametrize("url, reason", [
    ("postgresql://bob:s3cret@127.0.0.1:1/reports", "cannot connect"),
    ("postgresql://bob@127.0.0.1:1/reports?password=s3cret&connect_timeout=3", "cannot connect"),
    ("postgresql://[nonsense/x", "postgresql://"),
    ("mysql://127.0.0.1/x", "unknown kind of store"),
])
def test_a_store_that_cannot_be_reached_is_one_line_without_its_password(command, url, reason):
    env = dict(os.environ, VEXA_STORE=url)
    process = vexa(*command, env=env)
    out, err = process.communicate(timeout=60)
    assert process.returncode == 2 and out == ""
    assert reason in err and len(err.splitlines()) == 1 and "s3cret" not in err


RUN_TEXT = ["n\0ul", "lone \ud800", "\x01marked", "plain é"]


def test_text_the_database_cannot_hold_comes_back_exactly(backend, store_url):
    # Besides ids and fields (kept as JSON), a run's name, host and times, and
    # a node's type, result and times are columns of text of their own.
    tasks = [{"id": "t%d" % n, "type": text, "result": text, "starttime": text,
              "sections": [{"id": 0, "type": "Testcase", "result": text}]}
             for n, text in enumerate(RUN_TEXT)]
    doc = {"report": {"id": "r", "name": RUN_TEXT[1], "host": RUN_TEXT[0], "starttime": RUN_TEXT[2],
                      "testbed": RUN_TEXT[3], "tasks": tasks}}
    with Store(store_url) as store:
        key = store.import_text(json.dumps(doc), source="results \udcff.json")["key"]
        assert store.import_text(json.dumps(doc))["action"] == "unchanged"  # found again by host and start
        run = store.run(key)
        assert (run["name"], run["host"], run["start"], run["testbed"], run["source"]) == (
            RUN_TEXT[1], RUN_TEXT[0], RUN_TEXT[2], RUN_TEXT[3], "results \udcff.json")
        assert [r["key"] for r in store.runs(name=RUN_TEXT[1])[0]] == [key]
        children = store.children(key, [])[0]
        assert [(c["type"], c["result"], c["start"]) for c in children] == [
            (t, t.lower(), t) for t in RUN_TEXT]
        assert [p["result"] for p in store.problems(key)[0]] == [t.lower() for t in RUN_TEXT]
        assert [r[1] for r in store.records(key)][1::2] == RUN_TEXT


def test_text_stored_by_the_first_schema_reads_the_same_after_the_upgrade(backend, store_url):
    # The first schema kept SQLite's text as written, the marker included;
    # PostgreSQL's was encoded from the start.
    doc = {"report": {"id": "r", "name": "\x01marked", "host": "h", "tasks": [
        {"id": "t", "type": "\x01kind", "result": "passed", "starttime": "\x01x\0"}]}}
    with Store(store_url) as store:
        key = store.import_text(json.dumps(doc))["key"]
        before = (store.run(key), store.children(key, []))
    backend.execute(store_url, "UPDATE meta SET value = '1' WHERE name = 'schema_version'")
    if backend.name == "sqlite":
        backend.execute(store_url, "UPDATE runs SET name = char(1) || 'marked'")
        backend.execute(store_url, "UPDATE nodes SET type = char(1) || 'kind', "
                                   "start = char(1) || 'x' || char(0) WHERE seq = 1")
    with Store(store_url) as store:
        assert store.schema_version() == sql.SCHEMA_VERSION
        assert (store.run(key), store.children(key, [])) == before
        assert store.run(key)["name"] == "\x01marked" and before[1][0][0]["start"] == "\x01x\0"


def test_slow_store_calls_never_hold_up_the_others(backend, store_url, monkeypatch):
    # Reads that wait for the database (here for a lock on the nodes) hold
    # up neither the event loop nor each other; when every connection is
    # taken, the next request waits its turn a while, then gets 503.
    if backend.name == "sqlite":
        pytest.skip("SQLite reads are made on the event loop: they wait for nothing")
    import psycopg
    from vexa.reporter.store import postgres
    monkeypatch.setattr(postgres, "ASYNC_POOL_SIZE", 4)
    monkeypatch.setattr(postgres, "WAIT", 2.0)
    with Store(store_url) as store:
        key = store.store_tree(build_run(["t"], ["a"]))["key"]
        node = "/api/v1/runs/%d/node?path=%%5B%%22t%%22,%%22a%%22%%5D" % key
        answers = []

        def fetch():
            answers.append(get(server.url, node)[0])
        with Server(store, port=0) as server, psycopg.connect(store_url) as locker:
            locker.execute("LOCK TABLE nodes IN ACCESS EXCLUSIVE MODE")
            slow = [threading.Thread(target=fetch) for _ in range(3)]
            for thread in slow:
                thread.start()
            time.sleep(0.3)
            started_at = time.monotonic()
            for _ in range(10):
                assert get(server.url, "/api/v1/runs/%d/info" % key)[0] == 200
            assert time.monotonic() - started_at < 4 and not answers
            # The fourth connection is taken too: one more waits, then gets 503.
            more = [threading.Thread(target=fetch) for _ in range(2)]
            for thread in more:
                thread.start()
            deadline = time.monotonic() + 20
            while not answers and time.monotonic() < deadline:
                time.sleep(0.05)
            assert answers == [503]
            locker.rollback()
            for thread in slow + more:
                thread.join(timeout=30)
        assert sorted(answers) == [200] * 4 + [503]


def test_reads_on_the_event_loop_answer_as_the_store_does(backend, store_url):
    # A server's reads on its event loop take the store's own steps: paths
    # deeper than one statement reaches, missing and mistyped ids, pages.
    if backend.name == "sqlite":
        pytest.skip("SQLite reads are made as they are: nothing to compare")
    chain, ids = {"id": "end", "result": "passed"}, ["end"]
    for level in range(9, 0, -1):
        level_id = level if level % 3 else "l\0%d\ud800" % level
        chain = {"id": level_id, "result": "failed",
                 "sections": [{"id": "x"}, chain, {"id": "x", "result": "passed"}]}
        ids.insert(0, level_id)
    doc = {"report": {"id": "r", "tasks": [{"id": "t", "sections": [chain]}]}}
    with Store(store_url) as store:
        key = store.import_text(json.dumps(doc))["key"]
        full = ["t"] + ids
        paths = [full[:n] for n in range(len(full) + 1)]
        paths += [p[:-1] + ["x"] for p in paths[2:]] + [p[:-1] + [str(p[-1])] for p in paths[2:]]
        paths += [full[:5] + ["nope"] + full[6:], [{"no": "id"}], [1.5]]
        calls = [("run", key), ("run", key + 1), ("node", key + 1, [])]
        for path in paths:
            calls += [("node", key, path), ("find", key, path), ("children", key, path, None, 1)]
            page = store.children(key, path, None, 1)
            if page and page[1]:
                calls.append(("children", key, path, page[1], 1))

        async def on_a_loop():
            try:
                return [await store.read_async(*call) for call in calls]
            finally:
                await store.close_async()
        assert asyncio.run(on_a_loop()) == [getattr(store, call[0])(*call[1:]) for call in calls]
