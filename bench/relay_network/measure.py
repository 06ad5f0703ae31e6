"""Runs COUNT copies of a shell command at once and prints one line:

    wall cpu failures rchar wchar syscr syscw

wall: seconds from the first start to the last exit; cpu: user + system
seconds of all copies and their children; failures: copies that did not exit
0; then the sums of /proc/<pid>/io: bytes passed by read-type and write-type
system calls (socket calls such as recvfrom are not counted) and the number
of such calls. In the command, {} stands for the copy's number.

Usage: python3 measure.py COUNT COMMAND
"""
import os
import subprocess
import sys
import time


def io_counters(pid):
    counters = {}
    try:
        with open("/proc/%d/io" % pid) as io:
            for line in io:
                name, value = line.split(":")
                counters[name] = int(value)
    except OSError:
        pass
    return counters


def main():
    count, command = int(sys.argv[1]), sys.argv[2]
    started = time.perf_counter()
    copies = [subprocess.Popen(["/bin/sh", "-c", command.replace("{}", str(i))]) for i in range(count)]
    cpu, failures = 0.0, 0
    io = dict.fromkeys(("rchar", "wchar", "syscr", "syscw"), 0)
    for copy in copies:
        # Waited for without reaping, so that its counters can still be read.
        os.waitid(os.P_PID, copy.pid, os.WEXITED | os.WNOWAIT)
        counters = io_counters(copy.pid)
        for name in io:
            io[name] += counters.get(name, 0)
        _, status, usage = os.wait4(copy.pid, 0)
        copy.returncode = status
        cpu += usage.ru_utime + usage.ru_stime
        failures += status != 0
    wall = time.perf_counter() - started
    print("%.4f %.4f %d %d %d %d %d" % (wall, cpu, failures, io["rchar"], io["wchar"], io["syscr"], io["syscw"]))


if __name__ == "__main__":
    main()
