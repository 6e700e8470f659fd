"""Runs brute-force tools against a fresh server and reports what each got captured.

By hand, not part of the suite (the tables in docs/clients.md come from it):

    bash tests/e2e/tool_matrix.sh build/lurkmere-sink [out-dir] [protocol ...]

Every tool gets two decoy user names and three passwords of its own (six attempts), so that its
events can be told apart, and runs twice: at its own default task count and at four tasks. The
protocols run side by side, the runs of one protocol one after another. Each run is bounded in
time. Per run it prints the tool's verdict lines and exit status, the connections the server logged
as detections, the sessions that failed, and the user names and passwords that reached the ingest
receiver (with how many of the given pairs arrived).
"""
import json
import os
import re
import shlex
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from conftest import TCP_PORTS, IngestReceiver, start_sink  # noqa: E402

LIMIT = 60  # seconds per run


# Each command builder takes (users file, passwords file, tasks): tasks None leaves the tool at its own
# default parallelism; a builder that returns None has no such mode and is skipped for it.
def hydra(target, password_only=False, extra=()):
    def cmd(u, p, tasks):
        who = [] if password_only else ["-L", u]
        return ["hydra", "-I", *(["-t", str(tasks)] if tasks else []), "-w", "5", *who, "-P", p, *extra, target]
    return cmd


def medusa(module, extra=()):
    return lambda u, p, tasks: ["medusa", "-h", "127.0.0.1", "-U", u, "-P", p, "-M", module,
                                *(["-t", str(tasks)] if tasks else []), *extra]


def ncrack(service, port, opts=""):
    def cmd(u, p, tasks):
        users, passwords = (",".join(open(f).read().split()) for f in (u, p))
        limit = ",cl=%d,CL=%d" % (tasks, tasks) if tasks else ""
        target = "%s://127.0.0.1:%d,to=45s%s%s" % (service, port, limit, opts)
        return ["ncrack", "-T3", "--user", users, "--pass", passwords, target]
    return cmd


def nmap(script, port, extra=""):
    def cmd(u, p, tasks):
        args = "userdb=%s,passdb=%s,unpwdb.timelimit=45s%s" % (u, p, extra)
        if tasks:
            args += ",brute.start=%d,brute.threads=%d" % (tasks, tasks)
        where = ["-sn"] if script == "ms-sql-brute" else ["-p", str(port)]
        # "+" runs the script whatever service nmap guessed for the port.
        return ["nmap", "-Pn", "-n", *where, "--script", "+" + script, "--script-args", args, "--script-timeout", "50s",
                "127.0.0.1"]
    return cmd


def patator(module, *args):
    def cmd(u, p, tasks):
        filled = [a.replace("USERS", u).replace("PASSWORDS", p) for a in args]
        return ["patator", module, "host=127.0.0.1", *filled, *(["-t", str(tasks)] if tasks else []), "--timeout", "5"]
    return cmd


def each_pair(make):
    """A client that takes one login per run: one run per user and password, one after another."""
    def cmd(u, p, tasks):
        if tasks:
            return None
        pairs = [(a, b) for a in open(u).read().split() for b in open(p).read().split()]
        script = " ; ".join(" ".join(shlex.quote(x) for x in make(a, b)) for a, b in pairs)
        return ["sh", "-c", script]
    return cmd


IMPACKET = "/usr/share/doc/python3-impacket/examples/"
UP = ("user=FILE0", "password=FILE1", "0=USERS", "1=PASSWORDS")
# Debian's patator fails on its own empty name-resolution default, so it is given one.
HTTP_UP = ("user_pass=FILE0:FILE1", "resolve=localhost:127.0.0.1", "0=USERS", "1=PASSWORDS")
RUNS = {
    "postgresql": {"hydra": hydra("postgres://127.0.0.1"), "medusa": medusa("postgres"),
                   "ncrack": ncrack("psql", 5432), "nmap pgsql-brute": nmap("pgsql-brute", 5432),
                   "patator pgsql_login": patator("pgsql_login", *UP)},
    "mysql": {"hydra": hydra("mysql://127.0.0.1"), "medusa": medusa("mysql"), "ncrack": ncrack("mysql", 3306),
              "nmap mysql-brute": nmap("mysql-brute", 3306), "patator mysql_login": patator("mysql_login", *UP)},
    "redis": {"hydra": hydra("redis://127.0.0.1", password_only=True), "ncrack": ncrack("redis", 6379),
              "nmap redis-brute": nmap("redis-brute", 6379)},
    "mongodb": {"hydra": hydra("mongodb://127.0.0.1"), "ncrack": ncrack("mongodb", 27017),
                "nmap mongodb-brute": nmap("mongodb-brute", 27017)},
    "elasticsearch": {"hydra": hydra("http-get://127.0.0.1:9200/"), "medusa": medusa("http", ("-n", "9200")),
                      "ncrack": ncrack("http", 9200), "nmap http-brute": nmap("http-brute", 9200),
                      "patator http_fuzz": patator("http_fuzz", "url=http://localhost:9200/", *HTTP_UP)},
    "ftp": {"hydra": hydra("ftp://127.0.0.1"), "medusa": medusa("ftp"), "ncrack": ncrack("ftp", 21),
            "nmap ftp-brute": nmap("ftp-brute", 21), "patator ftp_login": patator("ftp_login", *UP)},
    "smtp": {"hydra": hydra("smtp://127.0.0.1"), "medusa": medusa("smtp"), "nmap smtp-brute": nmap("smtp-brute", 25),
             "patator smtp_login": patator("smtp_login", *UP)},
    "ssh": {"hydra": hydra("ssh://127.0.0.1"), "medusa": medusa("ssh"), "ncrack": ncrack("ssh", 22),
            "nmap ssh-brute": nmap("ssh-brute", 22), "patator ssh_login": patator("ssh_login", *UP)},
    "telnet": {"hydra": hydra("telnet://127.0.0.1"), "medusa": medusa("telnet"), "ncrack": ncrack("telnet", 23),
               "nmap telnet-brute": nmap("telnet-brute", 23),
               "patator telnet_login": patator("telnet_login", "inputs=FILE0\\nFILE1", "0=USERS", "1=PASSWORDS",
                                               "prompt_re=login:|Password:")},
    "http_admin": {"hydra": hydra("http-get://127.0.0.1:8080/admin"),
                   "medusa": medusa("http", ("-n", "8080", "-m", "DIR:/admin")),
                   "ncrack": ncrack("http", 8080, ",path=/admin"),
                   "nmap http-brute": nmap("http-brute", 8080, ",http-brute.path=/admin"),
                   "patator http_fuzz": patator("http_fuzz", "url=http://localhost:8080/admin", *HTTP_UP)},
    "memcached": {"hydra": hydra("memcached://127.0.0.1")},
    "docker_api": {"hydra": hydra("http-get://127.0.0.1:2375/"), "medusa": medusa("http", ("-n", "2375")),
                   "nmap http-brute": nmap("http-brute", 2375),
                   "patator http_fuzz": patator("http_fuzz", "url=http://localhost:2375/", *HTTP_UP)},
    "mssql": {"hydra": hydra("mssql://127.0.0.1"), "medusa": medusa("mssql"), "ncrack": ncrack("mssql", 1433),
              "nmap ms-sql-brute": nmap("ms-sql-brute", 1433, ",mssql.instance-port=1433"),
              "patator mssql_login": patator("mssql_login", *UP),
              "impacket mssqlclient": each_pair(lambda u, p: ["timeout", "8", "/usr/bin/python3", IMPACKET + "mssqlclient.py",
                                                              "%s:%s@127.0.0.1" % (u, p)])},
    "ldap": {"hydra": hydra("ldap2://127.0.0.1"), "nmap ldap-brute": nmap("ldap-brute", 389, ',ldap.base="dc=example"'),
             "patator ldap_login": patator("ldap_login", "binddn=FILE0", "bindpw=FILE1", "basedn=dc=example",
                                           "0=USERS", "1=PASSWORDS")},
    "vnc": {"hydra": hydra("vnc://127.0.0.1", password_only=True), "medusa": medusa("vnc"),
            "ncrack": ncrack("vnc", 5900), "nmap vnc-brute": nmap("vnc-brute", 5900),
            "patator vnc_login": patator("vnc_login", "password=FILE0", "0=PASSWORDS")},
    "rdp": {"hydra": hydra("rdp://127.0.0.1"), "ncrack": ncrack("rdp", 3389)},
    "smb": {"hydra": hydra("smb://127.0.0.1"), "medusa": medusa("smbnt"), "ncrack": ncrack("smb", 445),
            "nmap smb-brute": nmap("smb-brute", 445),
            "patator smb_login": patator("smb_login", "port=445", *UP),
            "smbclient": each_pair(lambda u, p: ["timeout", "8", "smbclient", "-L", "//127.0.0.1", "-U",
                                                 "%s%%%s" % (u, p)])},
}
# Tools that take only passwords: their attempts are the passwords alone.
PASSWORD_ONLY = {("redis", "hydra"), ("redis", "ncrack"), ("redis", "nmap redis-brute"), ("vnc", "hydra"),
                 ("vnc", "patator vnc_login")}
MODES = (("default", None), ("4 tasks", 4))

VERDICT = re.compile(r"valid password|ACCOUNT FOUND|Discovered credentials|127\.0\.0\.1 \d+/tcp|^\|| - (\d+|xxx) +\d+ "
                     r"+[\d.]+ \||Hits/Done|[Ee]rror|refused|Valid credentials|No accounts|Accounts")


def main():
    out_dir = sys.argv[1] if len(sys.argv) > 1 else "/tmp/tool_matrix"
    only = set(sys.argv[2:])
    os.makedirs(out_dir, exist_ok=True)
    receiver = IngestReceiver()
    proc = start_sink(["tcp"], ingest=receiver)
    for port in TCP_PORTS.values():
        proc.wait_listening(port)
    lock = threading.Lock()
    results = []

    def triggered(protocol):
        return len(proc.find_logs("LURKMERE TRIGGERED", protocol=protocol))

    def failures(protocol):
        return [log["fields"].get("e") for log in proc.find_logs("Connection handling failed", protocol=protocol)]

    def settle():
        """Waits until no event has arrived for a second (at most 15 s): the last sessions end and ship."""
        seen, quiet_since, limit = len(receiver.events), time.monotonic(), time.monotonic() + 15
        while time.monotonic() < limit and time.monotonic() - quiet_since < 1:
            time.sleep(0.2)
            if len(receiver.events) != seen:
                seen, quiet_since = len(receiver.events), time.monotonic()

    def run_one(protocol, tool, build, mode, tasks):
        tag = re.sub(r"[^a-z0-9]+", "", tool.split()[0])
        m = "t%d" % tasks if tasks else "d"
        base = os.path.join(out_dir, "%s-%s-%s" % (protocol, tag, m))
        users, passwords = base + ".users", base + ".passwords"
        given_users = ["tw_%s_%s_%s_%s" % (tag, protocol, m, x) for x in "ab"]
        # A Redis AUTH with one argument makes its password the user name.
        # VNC keys on a password's first 8 characters, so the number comes first.
        given_passwords = ["tw_pw_%d_%s_%s" % (i, tag, m) for i in (1, 2, 3)]
        with open(users, "w") as f:
            f.write("".join(u + "\n" for u in given_users))
        with open(passwords, "w") as f:
            f.write("".join(pw + "\n" for pw in given_passwords))
        argv = build(users, passwords, tasks)
        if argv is None:
            return
        before_logs, before_events = triggered(protocol), len(receiver.events)
        before_failures = len(failures(protocol))
        start = time.monotonic()
        try:
            r = subprocess.run(argv, cwd=out_dir, stdin=subprocess.DEVNULL, capture_output=True, timeout=LIMIT)
            text = (r.stdout + r.stderr).decode(errors="replace") + "\n[exit %d]" % r.returncode
        except subprocess.TimeoutExpired as e:
            text = ((e.stdout or b"") + (e.stderr or b"")).decode(errors="replace") + "\n[killed after %ds]" % LIMIT
        took = time.monotonic() - start
        settle()
        with open(base + ".out", "w") as f:
            f.write(text)
        window = [e for e in receiver.events[before_events:] if e and e.get("protocol") == protocol]
        failed = {}
        for e in failures(protocol)[before_failures:]:
            failed[e] = failed.get(e, 0) + 1
        verdict = [line.strip() for line in text.splitlines() if VERDICT.search(line)][-6:]
        verdict += [line for line in text.splitlines()[-1:] if line.startswith("[")]
        with lock:
            results.append({"protocol": protocol, "tool": tool, "mode": mode, "seconds": round(took, 1),
                            "users": given_users, "passwords": given_passwords, "window": window,
                            "detections_logged": triggered(protocol) - before_logs,
                            "failed_sessions": failed, "verdict": verdict})

    def run_protocol(protocol):
        for tool, build in RUNS[protocol].items():
            for mode, tasks in MODES:
                run_one(protocol, tool, build, mode, tasks)

    threads = [threading.Thread(target=run_protocol, args=(p,)) for p in RUNS if not only or p in only]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    settle()
    alive = proc.returncode is None
    proc.stop()
    receiver.close()
    # Events are matched to their run by the run's own names, not by when they arrived: under a
    # flood from a neighbouring run the shipper can lag behind a short run's end.
    everything = [e for e in receiver.events if e]
    for r in sorted(results, key=lambda r: (r["protocol"], r["tool"], r["mode"])):
        users, passwords, window = r.pop("users"), r.pop("passwords"), r.pop("window")
        if (r["protocol"], r["tool"]) in PASSWORD_ONLY and r["protocol"] == "vnc":
            # A DES response under a name of its own: only the run's time window tells its events.
            events = window
            r["given"], r["captured_of_given"] = len(passwords), len({e.get("username") for e in events})
        else:
            names = set(passwords) if (r["protocol"], r["tool"]) in PASSWORD_ONLY else set(users)
            events = [e for e in everything if e.get("protocol") == r["protocol"] and e.get("username") in names]
            if r["protocol"] == "vnc":
                events = window
            pairs = {(e.get("username"), e.get("raw_params", {}).get("password")) for e in events}
            if (r["protocol"], r["tool"]) in PASSWORD_ONLY:
                r["given"], r["captured_of_given"] = len(passwords), len({u for u, _ in pairs})
            else:
                r["given"] = len(users) * len(passwords)
                r["users_captured"] = len({u for u, _ in pairs if u in names})
                r["captured_of_given"] = len({(u, pw) for u, pw in pairs if pw in passwords})
        r["events"] = len(events)
        r["captured"] = sorted({(e.get("username"), e.get("raw_params", {}).get("password")) for e in events}, key=str)
        print(json.dumps(r))
    print(json.dumps({"server_still_running": alive}))


if __name__ == "__main__":
    main()
