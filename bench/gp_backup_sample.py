#!/usr/bin/env python3
"""Runs one program and samples its own CPU time and peak memory.

Usage: gp_backup_sample.py PROGRAM [ARG...]
Prints one line: status=N wall_s=W own_cpu_s=C children_cpu_s=K peak_rss_kb=M
own_cpu_s is the program's user+system time (clock-tick resolution) without its children (from
/proc/PID/stat, last sample before it ended); children_cpu_s is what wait4
reports for the program minus that; peak_rss_kb is VmHWM.
"""
import os
import subprocess
import sys
import time

TICK = os.sysconf("SC_CLK_TCK")


def sample(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        own = (int(fields[11]) + int(fields[12])) / TICK
        hwm = 0
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    hwm = int(line.split()[1])
        return own, hwm
    except (OSError, IndexError, ValueError):
        return None


def main():
    start = time.monotonic()
    child = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL)
    own, hwm = 0.0, 0
    while True:
        pid, status, usage = os.wait4(child.pid, os.WNOHANG)
        if pid == child.pid:
            break
        s = sample(child.pid)
        if s is not None:
            own, hwm = s[0], max(hwm, s[1])
        time.sleep(0.01)
    wall = time.monotonic() - start
    total = usage.ru_utime + usage.ru_stime
    print(f"status={os.waitstatus_to_exitcode(status)} wall_s={wall:.2f} own_cpu_s={own:.3f} "
          f"children_cpu_s={max(total - own, 0):.2f} peak_rss_kb={hwm}")


if __name__ == "__main__":
    main()
