#!/usr/bin/env python3
"""One scripted run of every face of a velto binary, written as a transcript that two builds can be
diffed by: the CLI commands' outputs, the MCP tools' answers through `velto mcp`, the HTTP API
through `velto serve`, the hooks, an export file and an import of it, and changes pushed to the
sync server double and pulled into another store, with every table of each store dumped at the
end. Every program reads one frozen wall-clock instant and the same random bytes, and ids, ports and
the run's own directory are written as placeholders numbered in the order they first appear, so
what differs is what the binary did. Not part of the suite: a
restructuring runs it with the binary before and after and diffs the two.
    tests/scripts/faces_run.py VELTO SYNC_SERVER_DOUBLE > transcript
    diff <(tests/scripts/faces_run.py old/velto old/double) <(tests/scripts/faces_run.py velto double)
"""
import json
import os
import re
import sqlite3
import subprocess
import sys
import tempfile
import urllib.request

VELTO, DOUBLE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
ROOT = tempfile.mkdtemp(prefix="velto-faces-")
HOME = os.path.join(ROOT, "home")
WORK = os.path.join(ROOT, "work", "app")
os.makedirs(HOME)
os.makedirs(WORK)
OUT = []

# Every program of the run reads one wall-clock instant, so two runs write the same times and a
# time that equals another stays so (an output leaves out an updated_at equal to created_at); the
# monotonic clock, which the waits read, runs as it does. The random source gives each program the
# same bytes.
FROZEN_CLOCK = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>
#include <sys/time.h>
#include <sys/types.h>
#include <time.h>
static const time_t kInstant = 1772366400; /* 2026-03-01 12:00:00 UTC */
int clock_gettime(clockid_t id, struct timespec* ts) {
  static int (*real)(clockid_t, struct timespec*);
  if (!real) real = (int (*)(clockid_t, struct timespec*))dlsym(RTLD_NEXT, "clock_gettime");
  if (id != CLOCK_REALTIME && id != CLOCK_REALTIME_COARSE) return real(id, ts);
  ts->tv_sec = kInstant;
  ts->tv_nsec = 0;
  return 0;
}
int gettimeofday(struct timeval* tv, void* tz) {
  (void)tz;
  if (tv) { tv->tv_sec = kInstant; tv->tv_usec = 0; }
  return 0;
}
time_t time(time_t* out) {
  if (out) *out = kInstant;
  return kInstant;
}
/* The same random bytes in every run, so that ids, and what is ordered by them, come out alike:
   each process draws from a sequence of its own, the next in the order the processes first draw. */
static unsigned long long next_seed(void) {
  unsigned long long n = 0;
  const char* path = getenv("FACES_RANDOM_COUNTER");
  int fd = path ? open(path, O_RDWR | O_CREAT, 0600) : -1;
  if (fd >= 0) {
    flock(fd, LOCK_EX);
    char text[32] = {0};
    if (read(fd, text, sizeof text - 1) > 0) n = strtoull(text, NULL, 10);
    int length = snprintf(text, sizeof text, "%llu", n + 1);
    if (pwrite(fd, text, (size_t)length, 0) < 0) n = 0;
    close(fd);
  }
  return 0x9e3779b97f4a7c15ULL ^ ((n + 1) * 0xbf58476d1ce4e5b9ULL);
}
ssize_t getrandom(void* buffer, size_t length, unsigned int flags) {
  static unsigned long long state = 0;
  (void)flags;
  if (state == 0) state = next_seed();
  unsigned char* out = buffer;
  for (size_t i = 0; i < length; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    out[i] = (unsigned char)(state >> 24);
  }
  return (ssize_t)length;
}
"""
with open(os.path.join(ROOT, "frozen_clock.c"), "w") as f:
    f.write(FROZEN_CLOCK)
subprocess.run(["gcc", "-shared", "-fPIC", "-O1", "-o", os.path.join(ROOT, "frozen_clock.so"),
                os.path.join(ROOT, "frozen_clock.c"), "-ldl"], check=True)
ENV = {"HOME": HOME, "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8", "VELTO_SEMANTIC_SEARCH": "off",
       "LD_PRELOAD": os.path.join(ROOT, "frozen_clock.so"), "ASAN_OPTIONS": "verify_asan_link_order=0",
       "FACES_RANDOM_COUNTER": os.path.join(ROOT, "random_counter")}

PATTERNS = [
    (re.compile(re.escape(ROOT)), lambda m: "<root>"),
    (re.compile(r"\b(obs|prompt|rel|rename|sess|session)-[0-9a-f]{16,32}\b"), "id"),
    (re.compile(r"127\.0\.0\.1:\d+|\[::1\]:\d+"), "address"),
    (re.compile(r"\b\d+(\.\d+)? ?(ms|µs|us)\b"), "duration"),
    (re.compile(r"\((unknown|[0-9a-f]{7,40}(-dirty)?), schema"), lambda m: "(<commit>, schema"),
]
SEEN = {}


def placeholder(kind, text):
    key = (kind, text)
    if key not in SEEN:
        SEEN[key] = "<%s %d>" % (kind, sum(1 for k in SEEN if k[0] == kind) + 1)
    return SEEN[key]


def clean(text):
    for pattern, kind in PATTERNS:
        if callable(kind):
            text = pattern.sub(kind, text)
        else:
            text = pattern.sub(lambda m, k=kind: placeholder(k, m.group(0)), text)
    return text


def note(title, text):
    OUT.append("=== " + clean(title))
    OUT.append(clean(text).rstrip("\n"))


def velto(data, *args, stdin="", env=None, title=None):
    run = subprocess.run([VELTO, "--data-dir", data, *args], input=stdin.encode(), capture_output=True,
                         cwd=WORK, env={**ENV, **(env or {})}, timeout=120)
    note(title or " ".join(args), "status %d\n--- out\n%s\n--- err\n%s" % (run.returncode, run.stdout.decode(),
                                                                            run.stderr.decode()))
    return run.stdout.decode()


def dump_store(title, data):
    db = sqlite3.connect(os.path.join(data, "velto.db"))
    tables = [r[0] for r in db.execute("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                                       "'sqlite_%' AND name NOT LIKE '%_fts%' AND name NOT LIKE '%_exact%' AND "
                                       "name NOT LIKE '%_stemmed%' ORDER BY name")]
    lines = []
    for table in tables:
        lines.append("-- " + table)
        without_rowid = db.execute("SELECT 1 FROM pragma_index_list(?) WHERE origin = 'pk'", (table,)).fetchone() \
            and not db.execute("SELECT 1 FROM sqlite_master WHERE name = ? AND sql NOT LIKE '%WITHOUT ROWID%'",
                               (table,)).fetchone()
        order = "" if without_rowid else " ORDER BY rowid"
        rows = [clean(json.dumps([v.hex() if isinstance(v, bytes) else v for v in row], ensure_ascii=False))
                for row in db.execute("SELECT * FROM \"%s\"%s" % (table, order))]
        # A table without row ids has no order of its own: its rows go by their text.
        lines.extend(sorted(rows) if without_rowid else rows)
    for index in ("observations_fts", "observations_exact"):
        lines.append("-- %s matches" % index)
        for word in ("sqlite", "ledger", "invoices", "pulled"):
            n = db.execute("SELECT count(*) FROM %s WHERE %s MATCH ?" % (index, index), (word,)).fetchone()[0]
            lines.append("%s %d" % (word, n))
    db.close()
    note("store " + title, "\n".join(lines))


def cli_face(a):
    velto(a, "session-start", "s1", "--project", "app", "--directory", WORK)
    velto(a, "save", "Use SQLite", "We store memories in SQLite with FTS5", "--type", "decision", "--session", "s1",
          "--project", "app")
    velto(a, "save", "Use SQLite", "we store memories in sqlite with fts5", "--type", "decision", "--session", "s1",
          "--project", "app", title="save repeat")
    velto(a, "save", "Ledger rounding", "The ledger rounds half to even", "--type", "bugfix", "--session", "s1",
          "--project", "app", "--topic-key", "ledger/rounding")
    velto(a, "save", "Ledger rounding", "The ledger rounds half away from zero", "--type", "policy", "--session", "s1",
          "--project", "app", "--topic-key", "ledger/rounding", title="save revision")
    velto(a, "save", "Invoices", "Invoices close at midnight UTC <private>key 123</private>", "--session", "s1",
          "--project", "app")
    velto(a, "save", "Other", "A note of another project", "--project", "other")
    velto(a, "prompt", "how do invoices close", "--session", "s1", "--project", "app")
    velto(a, "search", "sqlite", "--project", "app")
    velto(a, "search", "ledgr", "--all-projects", title="search corrected")
    velto(a, "recent", "--all-projects")
    velto(a, "context", "app")
    velto(a, "timeline", "2")
    velto(a, "stats")
    velto(a, "projects", "list")
    velto(a, "current-project")
    velto(a, "doctor")
    velto(a, "doctor", "--repair")
    velto(a, "conflicts", "list")


def mcp_face(a):
    calls = [
        ("mem_save", {"title": "MCP note", "content": "Saved through MCP about sqlite", "type": "discovery",
                      "project": "app"}),
        ("mem_search", {"query": "sqlite", "project": "app"}),
        ("mem_get_observation", {"id": 1, "include_history": True}),
        ("mem_update", {"id": 1, "find": "FTS5", "replace": "FTS5 indexes", "expected_project": "app"}),
        ("mem_pin", {"id": 1, "expected_project": "app"}),
        ("mem_review", {"action": "list"}),
        ("mem_timeline", {"observation_id": 3}),
        ("mem_context", {"project": "app"}),
        ("mem_stats", {}),
        ("mem_delete", {"id": 5, "expected_project": "app"}),
        ("mem_doctor", {}),
    ]
    frames = [{"jsonrpc": "2.0", "id": 0, "method": "initialize",
               "params": {"protocolVersion": "2025-11-25", "capabilities": {},
                          "clientInfo": {"name": "faces", "version": "1"}}},
              {"jsonrpc": "2.0", "method": "notifications/initialized"},
              {"jsonrpc": "2.0", "id": 1, "method": "tools/list"}]
    for i, (name, arguments) in enumerate(calls):
        frames.append({"jsonrpc": "2.0", "id": 10 + i, "method": "tools/call",
                       "params": {"name": name, "arguments": arguments}})
    # One frame at a time, each answered before the next is sent: the server answers in parallel
    # lanes, and the transcript must not depend on which lane finished first.
    mcp = subprocess.Popen([VELTO, "--data-dir", a, "mcp", "--tools=all"], cwd=WORK, env=ENV,
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    answers = []
    for frame in frames:
        mcp.stdin.write((json.dumps(frame) + "\n").encode())
        mcp.stdin.flush()
        if "id" in frame:
            answers.append(mcp.stdout.readline().decode())
    mcp.stdin.close()
    err = mcp.stderr.read().decode()
    note("mcp", "status %d\n--- out\n%s\n--- err\n%s" % (mcp.wait(timeout=60), "".join(answers), err))


def http_face(a):
    serve = subprocess.Popen([VELTO, "--data-dir", a, "serve", "--bind", "127.0.0.1:0"], cwd=WORK, env=ENV,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        line = ""
        while "listening on" not in line:
            line = serve.stderr.readline().decode()
            if not line:
                raise RuntimeError("velto serve did not listen")
        base = re.search(r"http://[^ ,\n]+", line).group(0)
        answers = []
        for method, path, body in [("GET", "/health", None), ("GET", "/tools", None),
                                   ("POST", "/tools/mem_search", {"query": "ledger", "all_projects": True}),
                                   ("POST", "/tools/mem_save", {"title": "HTTP note", "content": "Saved over HTTP",
                                                                "project": "app"}),
                                   ("POST", "/tools/mem_get_observation", {"id": 999})]:
            data = json.dumps(body).encode() if body is not None else None
            request = urllib.request.Request(base + path, data=data, method=method,
                                             headers={"Content-Type": "application/json"})
            try:
                with urllib.request.urlopen(request, timeout=30) as reply:
                    answers.append("%s %s -> %d %s" % (method, path, reply.status, reply.read().decode()))
            except urllib.error.HTTPError as e:
                answers.append("%s %s -> %d %s" % (method, path, e.code, e.read().decode()))
        note("http", "\n".join(answers))
    finally:
        serve.terminate()
        serve.wait(timeout=30)


def hook_face(a):
    learnings = ("I looked at the ledger.\n\n## Key Learnings\n- the ledger rounds half to even\n"
                 "- invoices close at midnight UTC\n")
    for event in ("session-start", "user-prompt-submit", "subagent-stop", "post-compaction", "session-stop"):
        payload = {"session_id": "claude-1", "cwd": WORK, "hook_event_name": event}
        if event == "user-prompt-submit":
            payload["prompt"] = "how do invoices close"
        if event == "subagent-stop":
            payload["last_assistant_message"] = learnings
        velto(a, "hook", event, stdin=json.dumps(payload), title="hook " + event)


def transfer_face(a, b):
    export = os.path.join(ROOT, "export.json")
    velto(a, "export", "--output", export)
    with open(export, encoding="utf-8") as f:
        note("export file", f.read())
    velto(b, "import", export, title="import")
    velto(b, "import", export, title="import again")
    velto(a, "delete", "observation", "4", title="delete soft")
    velto(a, "delete", "observation", "3", "--hard", title="delete hard")
    velto(a, "delete", "project", "other", title="delete project soft")
    velto(b, "delete", "session", "s1", title="delete session")
    velto(b, "delete", "project", "app", "--hard", title="delete project hard")


def sync_face(a, c):
    double = subprocess.Popen([DOUBLE, "--allow", "tok=app"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              env=ENV)
    try:
        server = re.search(r"http://\S+", double.stdout.readline().decode()).group(0)

        def control(command):
            double.stdin.write((command + "\n").encode())
            double.stdin.flush()
            return double.stdout.readline().decode().strip()

        for data in (a, c):
            velto(data, "cloud", "config", "set", "--server", server, "--token", "tok", "--project", "app",
                  title="cloud config set")
            velto(data, "cloud", "enroll", "--project", "app")
        velto(a, "save", "Pushed", "A memory pushed to the server", "--type", "decision", "--project", "app")
        velto(a, "cloud", "sync", title="cloud sync push")
        pulled = {"entity": "observation", "entity_key": "obs-00000000000000aa", "op": "upsert", "project": "app",
                  "payload": json.dumps({"sync_id": "obs-00000000000000aa", "session_id": "s-far", "type": "decision",
                                         "title": "Pulled decision", "content": "A decision pulled from afar",
                                         "project": "app", "scope": "project",
                                         "created_at": "2026-01-31 10:00:00", "updated_at": "2026-01-31 10:00:00"})}
        session = {"entity": "session", "entity_key": "s-far", "op": "upsert", "project": "app",
                   "payload": json.dumps({"id": "s-far", "project": "app", "directory": "/far",
                                          "started_at": "2026-01-31 09:00:00"})}
        gone = {"entity": "observation", "entity_key": "obs-00000000000000aa", "op": "delete", "project": "app",
                "payload": json.dumps({"sync_id": "obs-00000000000000aa", "session_id": "s-far", "project": "app",
                                       "deleted": True, "deleted_at": "2026-02-01 00:00:00", "hard_delete": False})}
        note("double add", "\n".join(control("add " + json.dumps(c_)) for c_ in (session, pulled)))
        velto(c, "cloud", "sync", title="cloud sync pull")
        dump_store("pulled", c)
        note("double add", control("add " + json.dumps(gone)))
        velto(c, "cloud", "sync", title="cloud sync pull delete")
        velto(c, "search", "pulled", "--all-projects", title="search pulled")
        note("double log", control("log"))
    finally:
        double.stdin.close()
        double.wait(timeout=30)


def main():
    a, b, c = (os.path.join(ROOT, name) for name in ("a", "b", "c"))
    cli_face(a)
    mcp_face(a)
    http_face(a)
    hook_face(a)
    dump_store("a before the deletions", a)
    transfer_face(a, b)
    sync_face(a, c)
    for name, data in (("a", a), ("b", b), ("c", c)):
        dump_store(name, data)
    sys.stdout.write("\n".join(OUT) + "\n")


main()
