#!/usr/bin/env python3
"""Runs the walkthrough of docs/APPS.md ("## A first application") as written.

Every ```sh block runs, in order, in one bash shell (set -euo pipefail);
every ```lua block whose first line is "-- PATH" is written to PATH at that
point; a ```text block after an sh block is the output that block must
print: each of its lines must be part of a line of the output, in order.

The installation the guide names is made in a temporary folder: the paths of
an installed host are replaced by folders in it ("/opt/qx_agent", the trust
folder, the unit folder, the unit's work directory), HOME is a temporary
folder, the pid folder is moved with QXA_TEST_PID_DIR (the test copy of the
program reads it), and systemctl and journalctl are stand-ins that run the
unit's ExecStart as systemd would for Type=notify (the package's unit with
the drop-ins, ConditionPathExists honoured): with NOTIFY_SOCKET, waiting for
READY=1, SIGTERM to stop, the output kept as the journal.

With --reference, checks instead that the reference names every function of
the update module, every option it hands to the relay and every status.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

FENCE = re.compile(r"^```(\w*)\s*$")


def blocks(markdown, heading):
    """The fenced blocks of the section `heading` as (language, text)."""
    lines = markdown.splitlines()
    try:
        start = lines.index(heading)
    except ValueError:
        sys.exit(f"no section '{heading}'")
    found, language, body = [], None, []
    for line in lines[start + 1:]:
        if language is None and line.startswith("## "):
            break
        m = FENCE.match(line)
        if m and language is None:
            language, body = m.group(1), []
        elif line.startswith("```") and language is not None:
            found.append((language, "\n".join(body) + "\n"))
            language = None
        elif language is not None:
            body.append(line)
    return found


FAKE_SYSTEMCTL = r'''#!/usr/bin/env python3
import os, re, shlex, signal, socket, sys, time
state = os.environ["FAKE_SYSTEMD_STATE"]
units = os.environ["FAKE_SYSTEMD_UNITS"]
pidfile = os.path.join(state, "agent.pid")

def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False

def running():
    try:
        pid = int(open(pidfile).read())
    except (OSError, ValueError):
        return None
    return pid if alive(pid) else None

def settings(unit):
    """ExecStart and ConditionPathExists of the unit and its drop-ins, an
    empty assignment resetting the list, as systemd reads them."""
    found = {"ExecStart": [], "ConditionPathExists": []}
    files = [os.path.join(os.environ["FAKE_SYSTEMD_BASE"], unit + ".service")]
    folder = os.path.join(units, unit + ".service.d")
    files += [os.path.join(folder, n) for n in sorted(os.listdir(folder))] if os.path.isdir(folder) else []
    for path in files:
        for line in open(path):
            m = re.match(r"(ExecStart|ConditionPathExists)=(.*)$", line.strip())
            if m:
                found[m.group(1)] = found[m.group(1)] + [m.group(2)] if m.group(2) else []
    if len(found["ExecStart"]) != 1:
        sys.exit(f"systemctl stand-in: {unit} has {len(found['ExecStart'])} ExecStart lines")
    return shlex.split(found["ExecStart"][0]), found["ConditionPathExists"]

def stop():
    pid = running()
    if pid:
        os.kill(pid, signal.SIGTERM)
        deadline = time.time() + 30
        while alive(pid) and time.time() < deadline:
            time.sleep(0.05)
        if alive(pid):
            os.kill(pid, signal.SIGKILL)

def start(unit):
    argv, conditions = settings(unit)
    if not all(os.path.exists(path) for path in conditions):
        return  # as systemd: the start succeeds, the unit does not run
    sock_path = os.path.join(state, "notify.sock")
    if os.path.exists(sock_path):
        os.unlink(sock_path)
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(sock_path)
    sock.settimeout(0.2)
    ready_r, ready_w = os.pipe()
    if os.fork() == 0:
        # The manager: starts the agent, reports READY=1, then reaps it.
        os.setsid()
        os.close(ready_r)
        journal = os.open(os.path.join(state, "journal"), os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
        devnull = os.open("/dev/null", os.O_RDWR)
        # Nothing of the caller's output stays open here: it would not end.
        for fd in (0, 1, 2):
            os.dup2(devnull, fd)
        env = dict(os.environ, NOTIFY_SOCKET=sock_path)
        pid = os.fork()
        if pid == 0:
            os.dup2(devnull, 0)
            os.dup2(journal, 1)
            os.dup2(journal, 2)
            os.execve(argv[0], argv, env)
        open(pidfile, "w").write(str(pid))
        deadline = time.time() + 30
        told = False
        while not told and time.time() < deadline:
            try:
                if b"READY=1" in sock.recv(4096):
                    os.write(ready_w, b"r")
                    told = True
            except socket.timeout:
                if os.waitpid(pid, os.WNOHANG)[0] == pid:
                    os._exit(1)
        os.waitpid(pid, 0)
        os._exit(0)
    os.close(ready_w)
    got = os.read(ready_r, 1)
    sys.exit(0 if got == b"r" else 1)

command = sys.argv[1]
unit = sys.argv[2].removesuffix(".service") if len(sys.argv) > 2 else ""
if command == "daemon-reload":
    sys.exit(0)
if command in ("start", "restart"):
    stop()
    start(unit)
    sys.exit(0)
if command == "stop":
    stop()
    sys.exit(0)
if command == "is-active":
    print("active" if running() else "inactive")
    sys.exit(0 if running() else 3)
sys.exit(f"systemctl stand-in: '{command}' is not known")
'''

FAKE_JOURNALCTL = r'''#!/bin/sh
cat "$FAKE_SYSTEMD_STATE/journal"
'''


def check_output(number, expected, output):
    at = 0
    lines = output.splitlines()
    for want in [line for line in expected.splitlines() if line.strip()]:
        while at < len(lines) and want not in lines[at]:
            at += 1
        if at == len(lines):
            return f"block {number}: '{want}' not in the output (in order):\n{output}"
        at += 1
    return None


def run_walkthrough(args, markdown):
    root = tempfile.mkdtemp(prefix="qxa_walkthrough_")
    try:
        return _run(args, markdown, root)
    finally:
        state = os.path.join(root, "systemd")
        subprocess.run([os.path.join(root, "fakebin", "systemctl"), "stop", "qx_agent"],
                       env=dict(os.environ, FAKE_SYSTEMD_STATE=state,
                                FAKE_SYSTEMD_UNITS=os.path.join(root, "etc/systemd/system"),
                                FAKE_SYSTEMD_BASE=os.path.join(root, "lib/systemd/system")),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        _end_leftovers(os.path.join(root, "opt/qx_agent/qx_agent"))
        if not os.environ.get("QXA_KEEP_TEST_DIRS"):
            shutil.rmtree(root, ignore_errors=True)


def _end_leftovers(program):
    """Kills, by pid, the agents a failed walkthrough left running: only
    processes of this run's own copy of the program."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            exe = os.readlink(f"/proc/{entry}/exe")
        except OSError:
            continue
        if exe == program:
            try:
                os.kill(int(entry), 9)
            except OSError:
                pass


def _run(args, markdown, root):
    opt = os.path.join(root, "opt/qx_agent")
    os.makedirs(os.path.join(opt, "qxa_core"))
    os.makedirs(os.path.join(opt, "lib"))
    shutil.copy(args.agent, os.path.join(opt, "qx_agent"))
    shutil.copy(args.pack, os.path.join(opt, "qxa-pack"))
    shutil.copy(args.runner, os.path.join(opt, "qxa_core/qxa.qxe"))
    shutil.copy(args.update, os.path.join(opt, "lib/update.so"))
    # The relay library beside the module, as the package installs it.
    lib = os.path.dirname(args.update)
    for name in os.listdir(lib):
        if name.startswith("libnimrelay.so"):
            shutil.copy(os.path.join(lib, name), os.path.join(opt, "lib", name))
    home = os.path.join(root, "home")
    for folder in ("home", "run", "fakebin", "systemd", "etc/systemd/system", "lib/systemd/system", "var/opt"):
        os.makedirs(os.path.join(root, folder), exist_ok=True)
    os.chmod(home, 0o700)
    for name, text in (("systemctl", FAKE_SYSTEMCTL), ("journalctl", FAKE_JOURNALCTL)):
        path = os.path.join(root, "fakebin", name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)

    places = [
        ("/opt/qx_agent", opt),
        ("/etc/nimrelay/trusted-keys", os.path.join(root, "etc/nimrelay/trusted-keys")),
        ("/etc/systemd/system", os.path.join(root, "etc/systemd/system")),
        ("/var/opt/qx_agent", os.path.join(root, "var/opt/qx_agent")),
    ]

    def placed(text):
        for name, path in places:
            text = text.replace(name, path)
        return text

    # The publishing tool on the path, as the tools package installs it.
    os.symlink(args.relay_publish, os.path.join(root, "fakebin", "relay-publish"))

    # The package's unit, at its installed place.
    with open(args.unit) as f:
        unit_text = placed(f.read())
    with open(os.path.join(root, "lib/systemd/system/qx_agent.service"), "w") as f:
        f.write(unit_text)

    script = ["set -euo pipefail", "exec 2>&1"]
    expected = {}
    number = 0
    last_sh = None
    for language, text in blocks(markdown, "## A first application"):
        if language == "sh":
            number += 1
            last_sh = number
            script.append(f"echo '@@QXA-BLOCK {number}@@'")
            script.append(placed(text))
        elif language == "lua":
            first = text.splitlines()[0]
            if not first.startswith("-- "):
                sys.exit(f"a lua block does not begin with '-- PATH': {first}")
            path = first[3:].strip()
            script.append(f"mkdir -p \"$(dirname '{path}')\"")
            script.append(f"cat > '{path}' <<'QXA_DOC_EOF'\n{placed(text)}QXA_DOC_EOF")
        elif language == "text":
            if last_sh is None or last_sh in expected:
                sys.exit("a text block that follows no sh block")
            expected[last_sh] = placed(text)
        else:
            sys.exit(f"a block of unknown kind '{language}' in the walkthrough")
    script.append("echo '@@QXA-BLOCK end@@'")

    env = dict(os.environ)
    env.update(HOME=home,
               PATH=os.path.join(root, "fakebin") + ":" + env.get("PATH", "/usr/bin:/bin"),
               QXA_TEST_PID_DIR=os.path.join(root, "run"),
               NIMRELAY_TRUST_DIR=os.path.join(root, "etc/nimrelay/trusted-keys"),
               FAKE_SYSTEMD_STATE=os.path.join(root, "systemd"),
               FAKE_SYSTEMD_UNITS=os.path.join(root, "etc/systemd/system"),
               FAKE_SYSTEMD_BASE=os.path.join(root, "lib/systemd/system"))
    for name in ("LUAUNIT_OUTPUT", "LUAUNIT_JUNIT_FNAME", "LANG", "LC_ALL"):
        env.pop(name, None)
    result = subprocess.run(["bash", "-c", "\n".join(script)], cwd=home, env=env, stdout=subprocess.PIPE,
                            stdin=subprocess.DEVNULL, timeout=args.timeout)
    output = result.stdout.decode("utf-8", "replace")
    parts = re.split(r"^@@QXA-BLOCK (\w+)@@$", output, flags=re.M)
    by_block = {parts[i]: parts[i + 1] for i in range(1, len(parts) - 1, 2)}
    if result.returncode != 0:
        failed = parts[-2] if len(parts) > 2 else "?"
        sys.exit(f"the walkthrough failed in sh block {failed} (status {result.returncode}):\n{parts[-1]}")
    problems = [p for p in (check_output(n, e, by_block.get(str(n), "")) for n, e in sorted(expected.items())) if p]
    if problems:
        sys.exit("\n".join(problems))
    print(f"walkthrough: {number} command blocks ran, {len(expected)} outputs as shown")


def check_reference(args, markdown):
    problems = []
    module = open(args.module_table).read()
    names = re.findall(r'\{"(\w+)", l_\w+\}', module)
    if len(names) != 13:
        problems.append(f"expected the 13 functions of the update module in {args.module_table}, found {names}")
    for name in names:
        if f"### update.{name}(" not in markdown:
            problems.append(f"the reference has no section '### update.{name}(...)'")
    for option in re.findall(r'\{"(\w+)", k(?:Integer|Boolean|String), NIMRELAY_OPTION_\w+\}', open(args.options).read()):
        if not re.search(rf"^\| `{option}` \|", markdown, re.M):
            problems.append(f"the options table has no row for {option}")
    header = open(args.statuses).read()
    for status in re.findall(r"NIMRELAY_(?:OK|E_\w+) = (-?\d+)", header):
        if not re.search(rf"^\| {status} \|", markdown, re.M):
            problems.append(f"the statuses table has no row for {status}")
    if problems:
        sys.exit("\n".join(problems))
    print(f"reference: {len(names)} functions, every option and every status documented")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("doc")
    parser.add_argument("--agent")
    parser.add_argument("--pack")
    parser.add_argument("--runner")
    parser.add_argument("--update")
    parser.add_argument("--relay-publish")
    parser.add_argument("--unit")
    parser.add_argument("--timeout", type=int, default=120)
    parser.add_argument("--reference", action="store_true")
    parser.add_argument("--module-table")
    parser.add_argument("--statuses")
    parser.add_argument("--options")
    args = parser.parse_args()
    markdown = open(args.doc, encoding="utf-8").read()
    if args.reference:
        check_reference(args, markdown)
    else:
        run_walkthrough(args, markdown)


if __name__ == "__main__":
    main()
