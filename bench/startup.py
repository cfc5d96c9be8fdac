#!/usr/bin/env python3
"""Start-up times for tools/bench: from starting the updater to its check
request reaching a listener here, and from starting the minimal Qt program to
its exit after showing a window. Runs alternate so both see the same machine.
Prints JSON: {"tarnwick": [seconds...], "minimal": [seconds...]}."""
import argparse
import json
import os
import socket
import subprocess
import sys
import time


def run_updater(program, cwd, config_home):
    # A listener of its own for every run: Qt retries a request whose connection
    # closed early, and that retry must not reach the next run.
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(4)
        listener.settimeout(60)
        folder = os.path.join(config_home, "Unknown Organization")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "tarnwick-updater.conf"), "w") as conf:
            conf.write("[UpdateInfo]\nserviceUrl=http://127.0.0.1:%d\n" % listener.getsockname()[1])
        env = dict(os.environ, XDG_CONFIG_HOME=config_home)

        start = time.monotonic_ns()
        proc = subprocess.Popen([program], cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            conn, _ = listener.accept()
            with conn:
                conn.settimeout(30)
                data = b""
                while b"\r\n" not in data:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    data += chunk
                arrived = time.monotonic_ns()
                proc.kill()  # before the connection closes, which Qt would answer with a retry
        finally:
            proc.kill()
            proc.wait()
    if not data.startswith(b"GET /clientversion?versionNumber="):
        sys.exit("startup.py: unexpected request %r" % data[:80])
    return (arrived - start) / 1e9


def run_minimal(program, cwd):
    start = time.monotonic_ns()
    subprocess.run([program], cwd=cwd, check=True, timeout=60, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return (time.monotonic_ns() - start) / 1e9


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--updater", required=True)
    parser.add_argument("--minimal", required=True)
    parser.add_argument("--cwd", required=True, help="the installation folder to start in")
    parser.add_argument("--config-home", required=True, help="XDG_CONFIG_HOME to write the settings into")
    parser.add_argument("--runs", type=int, default=10)
    args = parser.parse_args()

    times = {"tarnwick": [], "minimal": []}
    for i in range(args.runs + 1):  # the first round only warms the caches
        t = run_updater(args.updater, args.cwd, args.config_home)
        m = run_minimal(args.minimal, args.cwd)
        if i > 0:
            times["tarnwick"].append(t)
            times["minimal"].append(m)
    json.dump(times, sys.stdout)
    print()


if __name__ == "__main__":
    main()
