#!/usr/bin/env python3
"""Writers and readers for bench/soak.sh: CLIENTS members sign in (through the stand-in
wiki), each writes its share of PAGES pages, then for SECONDS each sends requests one
after the other on a keep-alive connection: 95 % reads (the front page, a page, and with
SOAK_HISTORY_SHARE a page's history) and 5 % saves (an edit of one of its own pages, so that no two writers meet on
one page). A save answered 503 is sent again, the same text, as a writer would; the form's
base revision stays the one before it.

    soak_writers.py run BASE_URL CLIENTS PAGES SECONDS OUT_FOLDER
        writes OUT_FOLDER/saves (one line per save: sent, answered, status, page,
        revision, marker), OUT_FOLDER/reads (answered, status) and prints a summary.
    soak_writers.py check OUT_FOLDER REVISIONS_FILE [KILLED_AT READY_AT]
        REVISIONS_FILE holds "page<TAB>number<TAB>hex(body)" lines of every revision.
        Checks that every save answered 303 is a revision with its text and, when the
        database was gone from KILLED_AT until it was started again at READY_AT (seconds
        since 1970), that every save sent after the kill and answered before the restart
        got 503. Prints figures and PASS/FAIL lines; exits 1 on a failure.
"""
import http.client
import os
import random
import re
import sys
import threading
import time
import urllib.parse

# The share of reads that ask for a page's history (SOAK_HISTORY_SHARE, none unless set).
# A history lists every revision of its page, so with these saves its answer grows by
# about a hundred revisions a minute, and the program's resident memory with the largest
# answer it builds: such reads make a growing load, not a steady one.
HISTORY_SHARE = float(os.environ.get("SOAK_HISTORY_SHARE", "0"))
HIDDEN = re.compile(r'<input type="hidden" name="([a-z]+)" value="([^"]*)">')


class Client:
    def __init__(self, host, port, number):
        self.host, self.port, self.number = host, port, number
        self.cookies = {}
        self.connection = None

    def request(self, method, target, form=None):
        """One exchange; (status, body text). A connection that the server closed between
        requests is opened again, once."""
        body = urllib.parse.urlencode(form) if form is not None else None
        headers = {"Host": f"{self.host}:{self.port}"}
        if self.cookies:
            headers["Cookie"] = "; ".join(f"{k}={v}" for k, v in self.cookies.items())
        if body is not None:
            headers["Content-Type"] = "application/x-www-form-urlencoded"
        for attempt in range(2):
            if self.connection is None:
                self.connection = http.client.HTTPConnection(self.host, self.port, timeout=30)
            try:
                self.connection.request(method, target, body=body, headers=headers)
                response = self.connection.getresponse()
                text = response.read().decode("utf-8", "replace")
            except (http.client.RemoteDisconnected, BrokenPipeError, ConnectionResetError):
                self.connection.close()
                self.connection = None
                if attempt == 1:
                    raise
                continue
            for line in response.headers.get_all("Set-Cookie") or []:
                name, _, rest = line.partition("=")
                value = rest.split(";", 1)[0]
                if "Max-Age=0" in line:
                    self.cookies.pop(name, None)
                else:
                    self.cookies[name] = value
            if response.headers.get("Connection", "").lower() == "close":
                self.connection.close()
                self.connection = None
            return response.status, text, response.headers
        raise RuntimeError("unreachable")

    def sign_in(self):
        status, _, _ = self.request("GET", "/auth/signin")
        assert status == 200, status
        status, _, _ = self.request("POST", "/auth/signin", {
            "csrf": self.cookies["csrf"], "username": f"soakwriter{self.number}", "password": "any", "next": "/"})
        assert status == 303 and "sessid" in self.cookies, status

    def write(self, name):
        status, page, _ = self.request("GET", "/pages/new")
        assert status == 200, status
        key = dict(HIDDEN.findall(page))["key"]
        status, _, headers = self.request("POST", "/pages/new", {
            "csrf": self.cookies["csrf"], "key": key, "name": name, "body": "The first text."})
        assert status == 303, status
        return headers["Location"].rsplit("/", 1)[1]


def run(base, clients, pages, seconds, out):
    url = urllib.parse.urlsplit(base)
    writers = [Client(url.hostname, url.port, n) for n in range(clients)]
    for writer in writers:
        writer.sign_in()
    owned = {n: [] for n in range(clients)}
    ids = []
    for p in range(pages):
        writer = writers[p % clients]
        page_id = writer.write(f"Soak page {p}")
        owned[writer.number].append(page_id)
        ids.append(page_id)
    print(f"soak_writers: {clients} writers signed in, {pages} pages written", file=sys.stderr, flush=True)

    saves, reads, failures = [], [], []
    lock = threading.Lock()
    deadline = time.time() + seconds

    def work(writer):
        rng = random.Random(writer.number)
        current = {page_id: 1 for page_id in owned[writer.number]}
        pending = {}  # page -> marker of a save answered 503, sent again next time
        count = 0
        mine, local_saves, local_reads = owned[writer.number], [], []
        while time.time() < deadline:
            try:
                if mine and rng.random() < 0.05:
                    page_id = rng.choice(mine)
                    count += 1
                    marker = pending.get(page_id) or f"writer {writer.number} save {count} {rng.getrandbits(48):012x}"
                    sent = time.time()
                    status, text, _ = writer.request("POST", f"/pages/{page_id}/edit", {
                        "csrf": writer.cookies["csrf"], "base": str(current[page_id]), "name": "Soak page",
                        "body": marker, "summary": "soak"})
                    answered = time.time()
                    revision = current[page_id] + 1
                    if status == 303:
                        current[page_id] = revision
                        pending.pop(page_id, None)
                    elif status == 503:
                        pending[page_id] = marker
                    elif status == 409:
                        # Another sending of this text went through meanwhile, or someone else
                        # saved: go on from the page's current revision.
                        current[page_id] = int(dict(HIDDEN.findall(text)).get("base", current[page_id]))
                        pending.pop(page_id, None)
                    local_saves.append((sent, answered, status, page_id, revision, marker))
                else:
                    pick = rng.random()
                    target = "/" if pick < 0.4 else f"/pages/{rng.choice(ids)}" + (
                        "/history" if pick > 1 - HISTORY_SHARE else "")
                    status, _, _ = writer.request("GET", target)
                    local_reads.append((time.time(), status))
            except Exception as error:  # an exchange that failed: counted, then go on
                with lock:
                    failures.append(f"{time.time():.3f} writer {writer.number}: {error!r}")
                time.sleep(0.05)
        with lock:
            saves.extend(local_saves)
            reads.extend(local_reads)

    threads = [threading.Thread(target=work, args=(writer,)) for writer in writers]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    with open(f"{out}/saves", "w") as f:
        for sent, answered, status, page_id, revision, marker in sorted(saves):
            f.write(f"{sent:.6f}\t{answered:.6f}\t{status}\t{page_id}\t{revision}\t{marker}\n")
    with open(f"{out}/reads", "w") as f:
        for answered, status in sorted(reads):
            f.write(f"{answered:.6f}\t{status}\n")
    with open(f"{out}/failures", "w") as f:
        f.write("".join(line + "\n" for line in failures))
    by_status = {}
    for save in saves:
        by_status[save[2]] = by_status.get(save[2], 0) + 1
    read_status = {}
    for _, status in reads:
        read_status[status] = read_status.get(status, 0) + 1
    print(f"requests {len(saves) + len(reads)} in {seconds} s ({(len(saves) + len(reads)) / seconds:.0f}/s); "
          f"saves {len(saves)} by status {dict(sorted(by_status.items()))}; reads {len(reads)} by status "
          f"{dict(sorted(read_status.items()))}; failed exchanges {len(failures)}")


def check(out, revisions_file, killed_at=None, ready_at=None):
    stored = {}
    with open(revisions_file) as f:
        for line in f:
            page_id, number, body = line.rstrip("\n").split("\t")
            stored[(page_id, int(number))] = bytes.fromhex(body).decode("utf-8")
    saves = []
    with open(f"{out}/saves") as f:
        for line in f:
            sent, answered, status, page_id, revision, marker = line.rstrip("\n").split("\t", 5)
            saves.append((float(sent), float(answered), int(status), page_id, int(revision), marker))
    failed = 0

    def verdict(name, ok, figures):
        nonlocal failed
        print(f"{'PASS' if ok else 'FAIL'}  {name}: {figures}")
        if not ok:
            failed += 1

    acknowledged = [s for s in saves if s[2] == 303]
    missing = [s for s in acknowledged if stored.get((s[3], s[4])) != s[5]]
    verdict("every acknowledged save in the history", not missing,
            f"{len(acknowledged)} acknowledged, {len(missing)} missing" +
            (f" (first: {missing[0][3]} revision {missing[0][4]})" if missing else ""))
    if killed_at is not None:
        before = [s for s in acknowledged if s[1] < killed_at]
        lost = [s for s in before if stored.get((s[3], s[4])) != s[5]]
        verdict("every save acknowledged before the kill is there", not lost,
                f"{len(before)} acknowledged before the kill, {len(lost)} missing")
        during = [s for s in saves if s[0] > killed_at and s[1] < ready_at]
        not_503 = [s for s in during if s[2] != 503]
        verdict("every save during the outage answered 503", bool(during) and not not_503,
                f"{len(during)} saves sent after the kill and answered before the restart "
                f"({ready_at - killed_at:.1f} s later), {len(not_503)} answered otherwise")
    else:
        others = [s for s in saves if s[2] != 303]
        verdict("no failed save", not others, f"{len(saves)} saves, {len(others)} not answered 303")
    return 1 if failed else 0


if __name__ == "__main__":
    if sys.argv[1] == "run":
        run(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5]), sys.argv[6])
    elif sys.argv[1] == "check":
        times = [float(t) for t in sys.argv[4:6]]
        sys.exit(check(sys.argv[2], sys.argv[3], *times))
    else:
        sys.exit(__doc__)
