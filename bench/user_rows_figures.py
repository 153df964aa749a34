#!/usr/bin/env python3
"""What a write costs the reads after it, with many users or one large
stored text: the first GET /messages/length and GET /messages after each
post, timed, and the server's RSS.

Usage: bench/user_rows_figures.py BINARY CASE [ROUNDS]
  CASE: "users" (60,000 user rows) or "zone" (one user's zone name of
  100 MiB) or "plain" (neither).

The rows are put into the file before the server starts, as registrations
from as many addresses and a zone change would leave them. Prints one line
per figure: the median and the largest time of ROUNDS rounds (default 30),
and VmRSS after them.
"""
import http.client
import json
import os
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

SCHEMA = [
    "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "ip_address TEXT NOT NULL, content TEXT NOT NULL, "
    "created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP)",
    "CREATE TABLE users (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "ip_address TEXT NOT NULL, username TEXT NOT NULL UNIQUE, "
    "timezone TEXT DEFAULT 'America/New_York', "
    "created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP)",
]


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def request(port, method, target, body=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    c.request(method, target, body=body)
    r = c.getresponse()
    data = r.read()
    c.close()
    return r.status, data


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


def main():
    binary, case = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 30
    with tempfile.TemporaryDirectory(prefix="parley_figures_") as d:
        db = sqlite3.connect(os.path.join(d, "chat.db"))
        for sql in SCHEMA:
            db.execute(sql)
        db.execute("INSERT INTO users (ip_address, username) "
                   "VALUES ('127.0.0.1', 'viewer')")
        if case == "users":
            db.executemany(
                "INSERT INTO users (ip_address, username) VALUES (?, ?)",
                ((f"2001:db8::{i:x}", f"user{i}") for i in range(60000)))
        elif case == "zone":
            db.execute("INSERT INTO users (ip_address, username, timezone) "
                       "VALUES ('2001:db8::1', 'large', ?)",
                       ("Z" * (100 << 20),))
        db.commit()
        db.close()
        for name, text in (("index.html", "x"), ("root.js", "x"),
                           ("root.css", "x"),
                           ("messages.html", "<html>{{body}}</html>\n")):
            with open(os.path.join(d, name), "w") as f:
                f.write(text)
        port = free_port()
        with open(os.path.join(d, "config.json"), "w") as f:
            json.dump({"server": {"ipAddress": "127.0.0.1", "port": port},
                       "paths": {"databasePath": "chat.db",
                                 "indexHtmlPath": "index.html",
                                 "indexJsPath": "root.js",
                                 "indexCssPath": "root.css",
                                 "messagesHtmlPath": "messages.html"},
                       "options": {"nameMaxLength": 20}}, f)
        server = subprocess.Popen([binary, "config.json"], cwd=d,
                                  stdout=subprocess.DEVNULL)
        try:
            for _ in range(200):
                try:
                    request(port, "GET", "/messages/length")
                    break
                except OSError:
                    time.sleep(0.05)
            times = {"length": [], "page": []}
            for i in range(rounds):
                for what, target in (("length", "/messages/length"),
                                     ("page", "/messages")):
                    status, _ = request(port, "PUT", "/messages",
                                        json.dumps({"message": f"m{i}"}))
                    assert status == 200, status
                    start = time.perf_counter()
                    status, _ = request(port, "GET", target)
                    times[what].append((time.perf_counter() - start) * 1000)
                    assert status == 200, status
            for what, ms in times.items():
                print(f"{case}: first {what} after a post: median "
                      f"{statistics.median(ms):.2f} ms, largest "
                      f"{max(ms):.2f} ms ({rounds} rounds)")
            print(f"{case}: VmRSS {rss_kib(server.pid) / 1024:.1f} MB")
        finally:
            server.kill()
            server.wait()


if __name__ == "__main__":
    main()
