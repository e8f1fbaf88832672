#!/usr/bin/python3 -B
# sandbox.py DIR COMMAND...: runs COMMAND as root in a private mount and network namespace
# (loopback only) in which "/etc", "/usr/lib", "/var/log" and "/dev" are overlays whose upper
# layers are DIR/etc, DIR/usr/lib, DIR/var/log and DIR/dev. Everything COMMAND writes below
# those paths lands in DIR, so the plug-in keeps its fixed paths and the machine's own files
# stay untouched. Inside, the group "quellor" exists and "/etc/ormak/",
# "/usr/lib/Quellor/palisar/agent/" and "/usr/lib/Quellor/palisar/gui/cert/" are there.
# Exits with COMMAND's status, or 125 when the sandbox cannot be set up.
# The plug-in's harness calls child_setup() in each child it starts, before the command's
# exec: the set-up is system calls of that child, with no shell or mount program started.
import ctypes
import fcntl
import os
import signal
import socket
import struct
import sys

SETUP_FAILED = 125
OVERLAID = ("/etc", "/usr/lib", "/var/log", "/dev")
# Submounts of /dev would be hidden by its overlay; they are moved aside and back.
DEV_SUBMOUNTS = ("pts", "shm", "mqueue")
MADE_DIRS = ("/etc/ormak", "/usr/lib/Quellor/palisar/agent", "/usr/lib/Quellor/palisar/gui/cert")
GROUP = "quellor"

CLONE_NEWNS = 0x00020000
CLONE_NEWNET = 0x40000000
MS_MOVE = 0x2000
MS_REC = 0x4000
MS_PRIVATE = 0x40000
SIOCGIFFLAGS = 0x8913
SIOCSIFFLAGS = 0x8914
IFF_UP = 0x1

_libc = ctypes.CDLL(None, use_errno=True)
_libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong,
                        ctypes.c_char_p]
_libc.unshare.argtypes = [ctypes.c_int]


class SetupError(Exception):
    """The sandbox could not be set up."""


def _check(result, what):
    if result != 0:
        err = ctypes.get_errno()
        raise SetupError("%s: %s" % (what, os.strerror(err)))


def _mount(source, target, fstype, flags, data, what):
    enc = (lambda s: s.encode() if s is not None else None)
    _check(_libc.mount(enc(source), enc(target), enc(fstype), flags, enc(data)), what)


def _mount_points():
    with open("/proc/self/mountinfo") as f:
        return {line.split()[4] for line in f}


def _loopback_up():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        req = struct.pack("16sH", b"lo", 0)
        flags = struct.unpack("16sH", fcntl.ioctl(s, SIOCGIFFLAGS, req)[:18])[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH", b"lo", flags | IFF_UP))


def _add_group():
    """Adds the group with the first free id from 900 on, unless /etc/group has it."""
    used = set()
    with open("/etc/group") as f:
        for entry in f:
            fields = entry.rstrip("\n").split(":")
            if fields[0] == GROUP:
                return
            if len(fields) > 2:
                used.add(fields[2])
    gid = 900
    while str(gid) in used:
        gid += 1
    with open("/etc/group", "a") as f:
        f.write("%s:x:%d:\n" % (GROUP, gid))


def enter(directory):
    """Moves the calling process into a new sandbox over directory (an absolute path outside
    the overlaid paths) and changes to "/". Raises SetupError."""
    _check(_libc.unshare(CLONE_NEWNS | CLONE_NEWNET), "cannot make a mount and network namespace")
    _mount("none", "/", None, MS_REC | MS_PRIVATE, None, "cannot make the mounts private")
    keep = os.path.join(directory, ".sandbox", "keep")
    present = _mount_points()
    moved = []
    for sub in DEV_SUBMOUNTS:
        if "/dev/" + sub in present:
            os.makedirs(os.path.join(keep, sub), exist_ok=True)
            _mount("/dev/" + sub, os.path.join(keep, sub), None, MS_MOVE, None,
                   "cannot move /dev/%s aside" % sub)
            moved.append(sub)
    for path in OVERLAID:
        upper = directory + path
        work = os.path.join(directory, ".sandbox", "work") + path
        os.makedirs(upper, exist_ok=True)
        os.makedirs(work, exist_ok=True)
        _mount("overlay", path, "overlay", 0,
               "lowerdir=%s,upperdir=%s,workdir=%s" % (path, upper, work),
               "cannot mount an overlay on %s (upper layer %s)" % (path, upper))
    for sub in moved:
        os.makedirs("/dev/" + sub, exist_ok=True)
        _mount(os.path.join(keep, sub), "/dev/" + sub, None, MS_MOVE, None,
               "cannot move /dev/%s back" % sub)
    try:
        _loopback_up()
    except OSError as e:
        raise SetupError("cannot bring the loopback interface up: %s" % e)
    _add_group()
    for path in MADE_DIRS:
        os.makedirs(path, exist_ok=True)
    os.chdir("/")


def refusal(directory):
    """Why a sandbox over directory cannot be made here, or None."""
    if os.geteuid() != 0:
        return ("must run as root: the plug-in's tests need a private mount and network "
                "namespace (unshare -m -n) to lay overlays over /etc, /usr/lib, /var/log and "
                "/dev")
    if not os.path.isdir(directory):
        return "%s is not a directory" % directory
    for path in OVERLAID:
        if (directory + "/").startswith(path + "/"):
            return "DIR must lie outside the overlaid paths"
    return None


def child_setup(directory):
    """Enters the sandbox (in subprocess's preexec_fn: in the new child), or reports why not
    on standard error and ends the process with SETUP_FAILED."""
    try:
        enter(directory)
    except (SetupError, OSError) as e:
        os.write(2, ("sandbox: %s\nsandbox: set-up failed (is this a kernel with namespaces "
                     "and overlayfs?)\n" % e).encode())
        os._exit(SETUP_FAILED)


def main(argv):
    if len(argv) < 3:
        sys.stderr.write("usage: sandbox.py DIR COMMAND...\n")
        return 2
    directory = os.path.realpath(argv[1])
    why = refusal(directory)
    if why:
        sys.stderr.write("sandbox: %s\n" % why)
        return SETUP_FAILED
    child_setup(directory)
    # The command gets the dispositions a shell would give it, not Python's.
    for sig in (signal.SIGPIPE, signal.SIGXFSZ):
        signal.signal(sig, signal.SIG_DFL)
    try:
        os.execvp(argv[2], argv[2:])
    except OSError as e:
        sys.stderr.write("sandbox: cannot run %s: %s\n" % (argv[2], e))
        return 127 if isinstance(e, FileNotFoundError) else 126


if __name__ == "__main__":
    sys.exit(main(sys.argv))
