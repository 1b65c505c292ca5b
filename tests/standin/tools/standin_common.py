"""What every stand-in tool shares: the state folder, knobs, the call log,
the cluster layout and the log-line prefix of the Greenplum utilities."""
import datetime
import os
import socket
import subprocess
import sys
import time

STATE = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
KNOBS = os.path.join(STATE, "knobs")
CALL_LOG = os.path.join(STATE, "log", "calls.log")

DEFAULT_GP_VERSION = "6.22.1"
DEFAULT_GPBACKUP_VERSION = "1.30.5"
DEFAULT_CONNECTION_DB = "adcc"

# content id -> primary host; mirrors sit on the other host
SEGMENTS = [(0, "sdw1"), (1, "sdw1"), (2, "sdw2"), (3, "sdw2")]
MIRRORS = [(0, "sdw2"), (1, "sdw2"), (2, "sdw1"), (3, "sdw1")]


def knob(name, default=None):
    try:
        with open(os.path.join(KNOBS, name), encoding="utf-8") as f:
            value = f.read().strip()
    except OSError:
        return default
    return value


def knob_int(name, default=None):
    value = knob(name)
    if value is None or value == "":
        return default
    try:
        return int(value)
    except ValueError:
        return default


def log_call(tool, args):
    line = tool + "\t" + " ".join(args) + "\n"
    with open(CALL_LOG, "a", encoding="utf-8", errors="surrogateescape") as f:
        f.write(line)


# The longest a held call waits for its knob to go.
HOLD_LIMIT_SECONDS = 300


def hold(tool, args):
    """hold_<tool>: a call whose arguments, joined by blanks, contain the
    knob's text waits while the knob is set, so that a test keeps the tool
    running for as long as it needs it, not for a fixed time."""
    mark = knob("hold_" + tool)
    if not mark or mark not in " ".join(args):
        return
    deadline = time.monotonic() + HOLD_LIMIT_SECONDS
    while knob("hold_" + tool) is not None and time.monotonic() < deadline:
        time.sleep(0.02)


def start(tool, args):
    """Logs the call, then honours sleep_<tool>, hold_<tool> and fail_<tool>."""
    log_call(tool, args)
    seconds = knob("sleep_" + tool)
    if seconds:
        try:
            time.sleep(float(seconds))
        except ValueError:
            pass
    hold(tool, args)
    status = knob_int("fail_" + tool)
    if status is not None:
        sys.stdout.flush()
        sys.stderr.write(f"{tool}: failing as asked (status {status})\n")
        sys.exit(status)


def gp_version():
    return knob("gp_server_version", DEFAULT_GP_VERSION)


def gpbackup_version():
    return knob("gpbackup_version", DEFAULT_GPBACKUP_VERSION)


def connection_db():
    return knob("adcc_db", DEFAULT_CONNECTION_DB)


def hostname():
    return socket.gethostname()


def user():
    import pwd
    return pwd.getpwuid(os.geteuid()).pw_name


class GpLog:
    """Log lines as gpbackup and gprestore print them."""

    def __init__(self, program):
        self.program = program
        self.prefix_tail = f"{program}:{user()}:{hostname()}:{os.getpid():06d}"

    def line(self, level, text):
        now = datetime.datetime.now().strftime("%Y%m%d:%H:%M:%S")
        print(f"{now} {self.prefix_tail}-[{level}]:-{text}", flush=True)

    def info(self, text):
        self.line("INFO", text)

    def warn(self, text):
        self.line("WARNING", text)

    def error(self, text):
        self.line("ERROR", text)

    def critical(self, text, status=1):
        self.line("CRITICAL", text)
        sys.exit(status)


def psql(db, sql, check=True):
    """Runs one query, returns the rows as lists of fields (NUL separated)."""
    cmd = ["psql", "-X", "-q", "-t", "-A", "--field-separator-zero", "--record-separator-zero",
           "-v", "ON_ERROR_STOP=1", "-d", db, "-c", sql]
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if r.returncode != 0:
        if check:
            raise PsqlError(r.stderr.decode("utf-8", "replace").strip())
        return None
    # fields and records are both cut by NUL: query() uses the column count
    return r.stdout.decode("utf-8", "surrogateescape")


class PsqlError(Exception):
    pass


def query(db, sql, ncols):
    out = psql(db, sql)
    if out.endswith("\0"):
        out = out[:-1]
    if out == "":
        return []
    fields = out.split("\0")
    return [fields[i:i + ncols] for i in range(0, len(fields), ncols)]


def database_exists(name):
    rows = query("postgres", "SELECT datname FROM pg_database", 1)
    return any(r[0] == name for r in rows)


def quote_ident(name):
    import re
    if re.fullmatch(r"[a-z_][a-z0-9_$]*", name):
        return name
    return '"' + name.replace('"', '""') + '"'


def fqn(schema, table):
    return quote_ident(schema) + "." + quote_ident(table)


def ssh(host, command, input_bytes=None, capture=True):
    """Runs a command on a host through ssh (as the calling user)."""
    r = subprocess.run(["ssh", host, command], input=input_bytes,
                       stdout=subprocess.PIPE if capture else None,
                       stderr=subprocess.PIPE if capture else None)
    return r


def sh_quote(value):
    import shlex
    return shlex.quote(value)


HOSTILE_LOG = os.path.join(STATE, "log", "hostile.log")


def plant_link(knob_name, base=None, names=None):
    """Plays a gpadmin that means harm. The knob's value "LINK=TARGET" puts a
    link named LINK (inside base when relative; "{ts}" and "{date}" filled
    from names) that leads to TARGET where LINK was: what stood there moves
    to LINK.moved, missing folders on the way are made. It acts as whoever
    runs it, once: a link already in place is left alone. What happened goes
    to log/hostile.log ("planted LINK" or "refused LINK: reason"); True when
    the link is in place."""
    value = knob(knob_name)
    if not value or "=" not in value:
        return False
    link, target = value.split("=", 1)
    for key, text in (names or {}).items():
        link = link.replace("{" + key + "}", text)
    if base is not None:
        link = os.path.join(base, link)
    if os.path.islink(link) and os.readlink(link) == target:
        return True
    try:
        os.makedirs(os.path.dirname(link), exist_ok=True)
        if os.path.lexists(link):
            os.rename(link, link + ".moved")
        os.symlink(target, link)
        outcome, done = f"planted {link}", True
    except OSError as e:
        outcome, done = f"refused {link}: {e.strerror}", False
    with open(HOSTILE_LOG, "a", encoding="utf-8") as f:
        f.write(f"{knob_name}\t{outcome}\n")
    return done
