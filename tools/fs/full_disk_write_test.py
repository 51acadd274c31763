#!/usr/bin/env python3
"""fs_write and fs_edit (through tool_probe) on full disks: a write refused for want of room leaves the file
byte for byte as it was (or absent, as it was), and gives back the room it took; a write that fits is done;
a refused write takes back only what it added, never what another program appends to the file meanwhile.

On tmpfs and on ext4 and ext2 images (ext4 reserves room before writing, ext2 cannot), each filled to leave
exactly 0, 4, 16 and 64 KiB free: a create, an overwrite of a standing file, an fs_edit that makes it
longer and an append, each larger than the room left, are refused with "No space left on device", and the
folder holds what it held, with as much room free as before; then a create, overwrite, edit and append that
fit are done, each read back.

On each of them again, with 224 KiB left, while another program appends numbered lines to a file and a third
appends 4 KiB blocks to a file of its own beside it: 100 writes of the first file too large for the room,
appends, overwrites or edits (each way a test of its own), each refused; every line the other program was
told it wrote is in the file, in order, after the text that stood there, and nothing of the refused writes
is; and none of the third program's blocks was refused for want of room. The room left stays above what
the two hold, so the free blocks never refuse them; the refused writes, which the free blocks already say do
not fit, must take none of it, not even for a moment.

On each of them again, with 16 KiB left, an overwrite that makes a sparse file longer by less than the room
left but goes over a hole larger than it: refused, and the file is byte for byte as it was.

On ext4 and ext2 with blocks kept for root, root's write into them is done; on ext4 whose kept blocks are
another user's (tune2fs -u), that user's write into them is done byte for byte, and the writes refused
beside a program of that user's take none of its room; on a tmpfs without a size, which counts no free
blocks, a write is done.

The file systems are mounted in a mount namespace of the test's own, so that they go with it however it
ends; mounting needs root, and without it the test says so and is skipped. Each test method is a CTest test
of its own (tools/fs/CMakeLists.txt), so that they run side by side.

Usage: full_disk_write_test.py TOOL_PROBE [TEST_NAME...]
"""

import contextlib
import ctypes
import json
import os
import queue
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import traceback
import unittest

PROBE = None
LIBC = ctypes.CDLL(None, use_errno=True)
FREE_KIB = [0, 4, 16, 64]
FILE_SYSTEMS = ["tmpfs", "ext4", "ext2"]
BLOCK = 4096
# Only keeps a broken probe or mount from hanging the test: no step (a mount, one call of the probe) takes
# nearly as long, however loaded the machine.
WAIT_S = 120
# The user and the group an ext4 image keeps its blocks for in test_blocks_kept_for_another_user ("nobody"
# and a group of no user's), and another user and group, which is neither (some kernels hold the user's id
# for the group unless the mount names one).
KEPT_FOR = 65534
KEPT_FOR_GROUP = 4242
ANOTHER_USER = 65533
# The standing files' text: not a whole number of blocks, so that a write that grows them a little fits
# in the last block's rest even on a full disk.
OLD_TEXT = "".join(f"line {n:05} of the text that stood here\n" for n in range(500)).encode()
MARK = b"line 00250"
NO_ROOM = "No space left on device (os error 28)"

# Appends numbered lines to a file until its standard input closes, ten minutes have passed or it has
# appended APPENDED_LINES lines, a line every ten milliseconds; then prints the numbers of the lines whose
# write went in whole.
APPENDER = r"""
import json, os, sys, threading, time
stop = threading.Event()
threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_APPEND)
kept, n, deadline, most = [], 0, time.monotonic() + 600, int(sys.argv[2])
print("appending", flush=True)
while not stop.is_set() and time.monotonic() < deadline and n < most:
    line = f"appended {n:07}\n".encode()
    try:
        if os.write(fd, line) == len(line):
            kept.append(n)
    except OSError:
        pass
    n += 1
    time.sleep(0.01)
os.close(fd)
print(json.dumps({"kept": kept}), flush=True)
"""
# Appends 4 KiB blocks to a file of its own as fast as it can, until its standard input closes or ten minutes
# have passed, emptying the file again after each WRITER_BLOCKS blocks so that it never holds more: each block
# takes a block of the file system that the file did not hold. Then prints how many it wrote and, for each
# write refused for want of room (or gone in only in part), the room the file system counted free just after.
WRITER = r"""
import errno, json, os, sys, threading, time
stop = threading.Event()
threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
fd = os.open(sys.argv[1], os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
block, writes, refused, deadline, each = b"w" * 4096, 0, [], time.monotonic() + 600, int(sys.argv[2])
print("writing", flush=True)
while not stop.is_set() and time.monotonic() < deadline:
    for _ in range(each):
        try:
            if os.write(fd, block) == len(block):
                continue
        except OSError as error:
            if error.errno != errno.ENOSPC:
                raise
        info = os.fstatvfs(fd)
        refused.append(info.f_bavail * info.f_frsize)
    writes += each
    os.ftruncate(fd, 0)
os.close(fd)
print(json.dumps({"writes": writes, "refused": refused}), flush=True)
"""
# The ways a write goes at a file, and how many of each are refused beside the other programs.
WAYS = ["append", "overwrite", "edit"]
REFUSED_WRITES = 100
# The most the other programs hold: 4,000 lines of 17 bytes (68,000 bytes; the lines come for 40 s at least,
# longer than the refused writes take on a quiet machine) and 8 blocks (32 KiB).
APPENDED_LINES = 4000
WRITER_BLOCKS = 8
# The room left beside them: more than that, with room to spare for what their files' own bookkeeping takes.
# The refused writes are larger than the room, and each costs the probe time in proportion (its diff, its
# JSON): the room is no larger than it needs to be.
FREE_BESIDE_APPENDS_KIB = 224

CLONE_NEWNS = 0x00020000
MS_REC = 0x4000
MS_PRIVATE = 1 << 18


def own_mount_namespace():
    """Moves the test into a mount namespace of its own: what it mounts is gone when the test ends, also
    when it is killed."""
    if LIBC.unshare(CLONE_NEWNS) != 0:
        raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWNS)")
    if LIBC.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None) != 0:
        raise OSError(ctypes.get_errno(), "making / private")


def run(command):
    subprocess.run(command, check=True, timeout=WAIT_S, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def sync_file_system(path):
    """Writes out the file system at `path`, its journal too, and no other: on ext4 the blocks given back
    come free only once the journal has committed, and a sync of every file system of a loaded machine may
    take long."""
    fd = os.open(path, os.O_RDONLY)
    try:
        if LIBC.syncfs(fd) != 0:
            raise OSError(ctypes.get_errno(), f"syncfs({path})")
    finally:
        os.close(fd)


def free_bytes(folder):
    """The room the calling process may still take (root's, so the room kept for root counts unless the
    blocks are kept for another user)."""
    sync_file_system(folder)
    info = os.statvfs(folder)
    return info.f_bavail * info.f_frsize


def as_user(user, work):
    """Runs `work()` in a child process of user and group `user` (without supplementary groups or
    capabilities); fails when it raises."""
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            os.setgroups([])
            os.setresgid(user, user, user)
            os.setresuid(user, user, user)
            work()
            status = 0
        except BaseException:  # pylint: disable=broad-except
            traceback.print_exc()
        finally:
            os._exit(status)  # pylint: disable=protected-access
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0, f"failed as user {user} (the error is above)"


def fill_leaving(mount_point, kib):
    """Fills the file system until exactly `kib` KiB are free for this process: blocks of spacer files are
    taken first, the rest is filled to the last byte, and the spacers go again."""
    spacers = []
    for n in range(kib * 1024 // BLOCK):
        path = os.path.join(mount_point, f"spacer-{n}")
        with open(path, "wb") as spacer:
            spacer.write(b"s" * BLOCK)
        spacers.append(path)
    sync_file_system(mount_point)
    filler = os.open(os.path.join(mount_point, "filler"), os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o600)
    try:
        size = 1 << 16
        while size > 0:
            try:
                while os.write(filler, b"x" * size) == size:
                    pass
            except OSError:
                pass
            size //= 2
        os.fsync(filler)
    finally:
        os.close(filler)
    for path in spacers:
        os.remove(path)
    sync_file_system(mount_point)


@contextlib.contextmanager
def file_system(kind, **options):
    """A small file system of `kind` mounted in a folder of its own, unmounted again at the end; yields where
    it is mounted and the workspace made on it (its folder "ws"). The options are mounted()'s."""
    with tempfile.TemporaryDirectory(prefix="tolvar-full-disk-") as folder:
        with mounted(kind, folder, **options) as mount_point:
            workspace = os.path.join(mount_point, "ws")
            os.mkdir(workspace)
            yield mount_point, workspace


@contextlib.contextmanager
def mounted(kind, folder, tmpfs_size="4m", kept_percent=0, kept_for=None, kept_for_group=None):
    """A small file system of `kind` mounted at folder/mnt, unmounted again at the end: a tmpfs of
    `tmpfs_size` ("0" for none), or an image with `kept_percent` of its blocks kept for root, or for user
    `kept_for` (set in the image) and the members of group `kept_for_group` (set by the mount)."""
    mount_point = os.path.join(folder, "mnt")
    os.mkdir(mount_point)
    if kind == "tmpfs":
        run(["mount", "-t", "tmpfs", "-o", f"size={tmpfs_size},mode=0755", "tolvar-full-disk", mount_point])
    else:
        image = os.path.join(folder, "image")
        with open(image, "wb") as out:
            out.truncate(16 << 20)
        # No work left for later (the lazy options), so the room free stays what the test leaves.
        options = "nodiscard,lazy_itable_init=0" + (",lazy_journal_init=0" if kind == "ext4" else "")
        run([f"mkfs.{kind}", "-F", "-q", "-m", str(kept_percent), "-b", str(BLOCK), "-E", options, image])
        if kept_for is not None:
            run(["tune2fs", "-u", str(kept_for), image])
        run(["mount", "-o", "loop" + (f",resgid={kept_for_group}" if kept_for_group else ""), image,
             mount_point])
    try:
        yield mount_point
    finally:
        subprocess.run(["umount", mount_point], timeout=WAIT_S, check=False)
        if os.path.ismount(mount_point):
            subprocess.run(["umount", "-l", mount_point], timeout=WAIT_S, check=False)


def user_options(user, groups=()):
    """What runs a program as `user` (group `user`, and the supplementary `groups`): subprocess's
    arguments."""
    return {} if user is None else {"user": user, "group": user, "extra_groups": list(groups)}


@contextlib.contextmanager
def other_program(script, args, started, user=None):
    """Runs one of the other programs above (APPENDER, WRITER) with `args`, from when it says `started` to the
    end of the block; yields the report it prints when its standard input closes, filled in then. Run as
    another user, it is the first python3 on the PATH that the user may run."""
    report = {}
    python = sys.executable if user is None else "python3"
    with subprocess.Popen([python, "-c", script, *map(str, args)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          text=True, **user_options(user)) as program:
        try:
            assert program.stdout.readline() == started + "\n", f"{script[-300:]} did not start"
            yield report
        finally:
            program.stdin.close()
            report.update(json.loads(program.stdout.readline() or "{}"))
            program.wait(timeout=WAIT_S)


class Probe:
    """One tool_probe that runs the calls of `tool` in `workspace` one after another, as the calls of one run,
    each handed over once the one before has answered: the test looks at the disk between them, and one
    probe's start serves them all. A call that has not answered after WAIT_S is a hung probe, however many
    calls came before it."""

    def __init__(self, workspace, tool, probe=None, user=None, groups=()):
        self.process = subprocess.Popen([probe or PROBE, "--root", workspace, "--invoke", "--calls", tool],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                        **user_options(user, groups))
        self.lines = queue.Queue()
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        for line in self.process.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def call(self, args):
        """Runs one call; returns (text, is_error)."""
        self.process.stdin.write(json.dumps(args) + "\n")
        self.process.stdin.flush()
        answer = []
        for _ in range(3):  # the preview, the output, the pause reason
            try:
                line = self.lines.get(timeout=WAIT_S)
            except queue.Empty:
                raise AssertionError(f"the probe did not answer {str(args)[:200]} in {WAIT_S} s") from None
            assert line is not None, f"the probe ended at {str(args)[:200]}, {answer}"
            answer.append(json.loads(line))
        output = answer[1]
        assert "parts" in output, answer
        return "".join(part.get("text", "") for part in output["parts"]), output["is_error"]

    def __enter__(self):
        return self

    def __exit__(self, *failure):
        self.process.stdin.close()
        self.reader.join(timeout=WAIT_S)
        self.process.stdout.close()
        code = self.process.wait(timeout=WAIT_S)
        assert failure[0] is not None or code == 0, f"the probe ended with {code} (its errors are above)"


def probe(workspace, tool, args, **options):
    """Runs one call of `tool` through a tool_probe of its own; returns (text, is_error)."""
    with Probe(workspace, tool, **options) as one:
        return one.call(args)


def probe_reachable_by_others(folder):
    """PROBE, where another user may run it: linked (or else copied) into `folder`, which others may enter,
    when the build folder may lie where only root may go."""
    path = os.path.join(folder, "tool_probe")
    try:
        os.link(PROBE, path)
    except OSError:
        shutil.copy2(PROBE, path)
    os.chmod(folder, 0o755)
    return path


def snapshot(workspace):
    """Every file of the workspace with its bytes."""
    files = {}
    for name in sorted(os.listdir(workspace)):
        with open(os.path.join(workspace, name), "rb") as content:
            files[name] = content.read()
    return files


def changes(got, expected):
    """What differs between two snapshots, shortly: each file added, gone or changed."""
    out = []
    for name in sorted(set(got) | set(expected)):
        if name not in expected:
            out.append(f"{name}: made, {len(got[name])} bytes")
        elif name not in got:
            out.append(f"{name}: gone")
        elif got[name] != expected[name]:
            at = next((i for i, (a, b) in enumerate(zip(got[name], expected[name])) if a != b),
                      min(len(got[name]), len(expected[name])))
            out.append(f"{name}: {len(got[name])} bytes instead of {len(expected[name])}, "
                       f"{got[name][at:at + 16]!r} at byte {at} instead of {expected[name][at:at + 16]!r}")
    return out


def calls(created, grow):
    """(name, tool, arguments, the file, what it holds after) for each of the four writes: a create of
    `created` bytes, and an overwrite, edit and append that each add `grow` bytes to what stood there."""
    new = b"n" * grow
    return [
        ("create", "fs_write", {"path": "new.txt", "content": "n" * created, "mode": "create"}, "new.txt",
         b"n" * created),
        ("overwrite", "fs_write",
         {"path": "overwrite.txt", "content": (OLD_TEXT + new).decode(), "mode": "overwrite"},
         "overwrite.txt", OLD_TEXT + new),
        ("edit", "fs_edit", {"path": "edit.txt", "old": MARK.decode(), "new": (MARK + new).decode()}, "edit.txt",
         OLD_TEXT.replace(MARK, MARK + new)),
        ("append", "fs_write", {"path": "append.txt", "content": new.decode(), "mode": "append"}, "append.txt",
         OLD_TEXT + new),
    ]


def refused_writes(workspace, name, free_kib, way, count, **options):
    """Writes the file `name` (which holds OLD_TEXT) `count` times `way` ("append", "overwrite" or "edit"), each
    larger than `free_kib` KiB and the rest of the file's last block; returns their answers, (text, is_error)
    each. The options are Probe's."""
    new = "n" * (free_kib * 1024 + 96 * 1024 + 1000)
    tool, args = {
        "append": ("fs_write", {"path": name, "content": new, "mode": "append"}),
        "overwrite": ("fs_write", {"path": name, "content": OLD_TEXT.decode() + new, "mode": "overwrite"}),
        "edit": ("fs_edit", {"path": name, "old": MARK.decode(), "new": MARK.decode() + new}),
    }[way]
    with Probe(workspace, tool, **options) as writing:
        return [writing.call(args) for _ in range(count)]


class FullDiskWriteTest(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("mounting the small file systems (tmpfs and loop-mounted ext4 and ext2 images) needs "
                          "root")
        for program in ("mount", "umount", "mkfs.ext4", "mkfs.ext2"):
            self.assertIsNotNone(shutil.which(program), f"{program} is missing (scripts/install-deps.sh)")

    def check(self, kind, kib):
        with file_system(kind) as (mount_point, workspace), contextlib.ExitStack() as stack:
            for name in ("overwrite.txt", "edit.txt", "append.txt"):
                with open(os.path.join(workspace, name), "wb") as standing:
                    standing.write(OLD_TEXT)
            fill_leaving(mount_point, kib)
            free = free_bytes(mount_point)
            self.assertEqual(free, kib * 1024, "the room left")
            before = snapshot(workspace)
            probes = {tool: stack.enter_context(Probe(workspace, tool)) for tool in ("fs_write", "fs_edit")}

            # Larger than the room left and the rest of the files' last blocks.
            too_large = kib * 1024 + 96 * 1024 + 1000
            for name, tool, args, _, _ in calls(too_large, too_large):
                with self.subTest(kind=kind, free_kib=kib, call=name, fits=False):
                    text, is_error = probes[tool].call(args)
                    self.assertTrue(is_error, text)
                    self.assertEqual(text, f"{os.path.join(workspace, args['path'])}: {NO_ROOM}")
                    self.assertEqual(changes(snapshot(workspace), before), [])
                    self.assertEqual(free_bytes(mount_point), free, "the room the write took was given back")

            # Within the room left; on a full disk an empty file, and a hundred bytes more in the rest of
            # the last block.
            for name, tool, args, path, after in calls(kib * 1024 // 2, max(100, kib * 1024 // 2)):
                with self.subTest(kind=kind, free_kib=kib, call=name, fits=True):
                    text, is_error = probes[tool].call(args)
                    self.assertFalse(is_error, text)
                    self.assertEqual(changes(snapshot(workspace), dict(before, **{path: after})), [])
                # Put back as it was, for the next write.
                if name == "create":
                    with contextlib.suppress(FileNotFoundError):
                        os.remove(os.path.join(workspace, path))
                else:
                    with open(os.path.join(workspace, path), "wb") as standing:
                        standing.write(OLD_TEXT)
                self.assertEqual(free_bytes(mount_point), free)

    def check_beside_appends(self, kind, way):
        with file_system(kind) as (mount_point, workspace):
            path = os.path.join(workspace, "log.txt")
            with open(path, "wb") as standing:
                standing.write(OLD_TEXT)
            fill_leaving(mount_point, FREE_BESIDE_APPENDS_KIB)
            beside = os.path.join(mount_point, "beside.bin")
            with other_program(APPENDER, [path, APPENDED_LINES], "appending") as lines, \
                    other_program(WRITER, [beside, WRITER_BLOCKS], "writing") as blocks:
                answers = refused_writes(workspace, "log.txt", FREE_BESIDE_APPENDS_KIB, way, REFUSED_WRITES)
            for text, is_error in answers:
                self.assertTrue(is_error, text[:200])
                self.assertEqual(text, f"{path}: {NO_ROOM}")
            with open(path, "rb") as written:
                content = written.read()
            self.assertTrue(content.startswith(OLD_TEXT), "the text that stood there")
            self.assertNotIn(b"nnnn", content, "nothing of the refused writes")
            # A line of the other program's whose write went in only in part (the disk was full for it at that
            # moment) runs on into the next one.
            found = [int(n) for n in re.findall(rb"appended (\d{7})\n", content[len(OLD_TEXT):])]
            kept = lines["kept"]
            self.assertGreater(len(kept), 100, "the other program appended meanwhile")
            lost = sorted(set(kept) - set(found))
            self.assertEqual(lost, [], f"{len(lost)} of {len(kept)} lines the other program wrote are gone")
            self.assertEqual(found, sorted(found), "in the order written")
            # The lines' own refusals are not counted: on a nearly full ext4 the blocks the third program gives
            # back come free again only once the journal commits, and the lines may miss them for a moment,
            # whatever the tools do.
            self.assertGreater(blocks["writes"], 1000, "the third program wrote meanwhile")
            self.assertEqual(blocks["refused"], [],
                             f"{len(blocks['refused'])} of the third program's {blocks['writes']} blocks refused "
                             "for want of room (the bytes free just after each are listed)")

    def check_sparse(self, kind):
        """An overwrite that makes a sparse file longer: its new end fits the room left, the hole it goes
        over does not. Where the room cannot be reserved first (ext2), the new end goes in before the hole
        is written over; the write is refused all the same and takes its new end back."""
        with file_system(kind) as (mount_point, workspace):
            path = os.path.join(workspace, "sparse.txt")
            with open(path, "wb") as standing:
                standing.write(OLD_TEXT[:BLOCK])
                standing.seek(64 * BLOCK)
                standing.write(OLD_TEXT[:BLOCK])
            fill_leaving(mount_point, 16)
            before = snapshot(workspace)
            content = "n" * (len(before["sparse.txt"]) + 2000)
            text, is_error = probe(workspace, "fs_write", {"path": "sparse.txt", "content": content,
                                                           "mode": "overwrite"})
            self.assertTrue(is_error, text[:200])
            self.assertEqual(text, f"{path}: {NO_ROOM}")
            self.assertEqual(changes(snapshot(workspace), before), [])

    def test_blocks_kept_for_root(self):
        """With a tenth of the disk kept for root and 64 KiB left besides, all of it root's: root's write of
        32 KiB is done, one of more than the room left is refused."""
        for kind in ("ext4", "ext2"):
            with self.subTest(kind=kind), file_system(kind, kept_percent=10) as (mount_point, workspace):
                fill_leaving(mount_point, 64)
                self.assertEqual(probe(workspace, "fs_write", {"path": "fits.txt", "content": "f" * 32768}),
                                 (f"wrote 32768 bytes to {os.path.join(workspace, 'fits.txt')} (create)", False))
                too_large = {"path": "too-large.txt", "content": "t" * (161 * 1024)}
                self.assertEqual(probe(workspace, "fs_write", too_large),
                                 (f"{os.path.join(workspace, 'too-large.txt')}: {NO_ROOM}", True))
                self.assertEqual(sorted(os.listdir(workspace)), ["fits.txt"])

    def test_blocks_kept_for_another_user(self):
        """With a tenth of the ext4 image kept for the user nobody rather than root (tune2fs -u) and for a group
        (the mount's resgid), and 224 KiB of it left, none besides: the overwrite that makes a file longer by
        half of that, which the file system gives nobody (fallocate says so first), is done byte for byte by
        nobody and by another user in the group as a supplementary one, and refused to a user in neither;
        nobody's writes of more than the room left are refused, beside a program of nobody's appending blocks,
        none of which is refused for want of room."""
        with file_system("ext4", kept_percent=10, kept_for=KEPT_FOR, kept_for_group=KEPT_FOR_GROUP) as \
                (mount_point, workspace):
            probe_path = probe_reachable_by_others(os.path.dirname(mount_point))
            os.chmod(mount_point, 0o777)
            os.chmod(workspace, 0o777)
            path = os.path.join(workspace, "kept.txt")

            def stand():
                with open(path, "wb") as standing:
                    standing.write(OLD_TEXT)
                sync_file_system(mount_point)
            stand()
            os.chmod(path, 0o666)
            as_user(KEPT_FOR, lambda: fill_leaving(mount_point, FREE_BESIDE_APPENDS_KIB))
            self.assertEqual(free_bytes(mount_point), 0, "the room left is all kept")
            grow = FREE_BESIDE_APPENDS_KIB * 1024 // 2

            def fallocate():
                scratch = os.open(workspace, os.O_TMPFILE | os.O_RDWR, 0o600)
                try:
                    os.posix_fallocate(scratch, 0, grow)
                finally:
                    os.close(scratch)
            as_user(KEPT_FOR, fallocate)  # the file system gives nobody the room the overwrite needs
            sync_file_system(mount_point)

            with other_program(WRITER, [os.path.join(mount_point, "beside.bin"), WRITER_BLOCKS], "writing",
                               user=KEPT_FOR) as blocks:
                answers = [answer for way in WAYS
                           for answer in refused_writes(workspace, "kept.txt", FREE_BESIDE_APPENDS_KIB, way, 10,
                                                        probe=probe_path, user=KEPT_FOR)]
            self.assertEqual(answers, [(f"{path}: {NO_ROOM}", True)] * len(answers))
            self.assertGreater(blocks["writes"], 100, "nobody's program wrote meanwhile")
            self.assertEqual(blocks["refused"], [],
                             f"{len(blocks['refused'])} of {blocks['writes']} blocks of nobody's program refused "
                             "for want of room (the bytes free just after each are listed)")

            grown = {"path": "kept.txt", "content": (OLD_TEXT + b"n" * grow).decode(), "mode": "overwrite"}
            done = (f"wrote {len(OLD_TEXT) + grow} bytes to {path} (overwrite)", False)
            for user, groups, answer in [(ANOTHER_USER, [], (f"{path}: {NO_ROOM}", True)),
                                         (ANOTHER_USER, [KEPT_FOR_GROUP], done), (KEPT_FOR, [], done)]:
                with self.subTest(user=user, groups=groups):
                    self.assertEqual(probe(workspace, "fs_write", grown, probe=probe_path, user=user, groups=groups),
                                     answer)
                    after = OLD_TEXT + b"n" * grow if answer == done else OLD_TEXT
                    self.assertEqual(changes(snapshot(workspace), {"kept.txt": after}), [])
                as_user(KEPT_FOR, stand)  # the blocks it takes are kept ones

    def test_tmpfs_without_a_size(self):
        """A tmpfs without a size counts no free blocks at all, and a write to it is done."""
        with file_system("tmpfs", tmpfs_size="0") as (mount_point, workspace):
            self.assertEqual(os.statvfs(mount_point).f_blocks, 0)
            self.assertEqual(probe(workspace, "fs_write", {"path": "new.txt", "content": "n" * 65536}),
                             (f"wrote 65536 bytes to {os.path.join(workspace, 'new.txt')} (create)", False))

    def test_sparse_files(self):
        for kind in FILE_SYSTEMS:
            with self.subTest(kind=kind):
                self.check_sparse(kind)

    def test_tmpfs_refused_appends_beside_other_programs(self):
        self.check_beside_appends("tmpfs", "append")

    def test_tmpfs_refused_overwrites_beside_other_programs(self):
        self.check_beside_appends("tmpfs", "overwrite")

    def test_tmpfs_refused_edits_beside_other_programs(self):
        self.check_beside_appends("tmpfs", "edit")

    def test_ext4_refused_appends_beside_other_programs(self):
        self.check_beside_appends("ext4", "append")

    def test_ext4_refused_overwrites_beside_other_programs(self):
        self.check_beside_appends("ext4", "overwrite")

    def test_ext4_refused_edits_beside_other_programs(self):
        self.check_beside_appends("ext4", "edit")

    def test_ext2_refused_appends_beside_other_programs(self):
        self.check_beside_appends("ext2", "append")

    def test_ext2_refused_overwrites_beside_other_programs(self):
        self.check_beside_appends("ext2", "overwrite")

    def test_ext2_refused_edits_beside_other_programs(self):
        self.check_beside_appends("ext2", "edit")

    def test_tmpfs(self):
        for kib in FREE_KIB:
            self.check("tmpfs", kib)

    def test_ext4(self):
        for kib in FREE_KIB:
            self.check("ext4", kib)

    def test_ext2(self):
        for kib in FREE_KIB:
            self.check("ext2", kib)


if __name__ == "__main__":
    PROBE = os.path.abspath(sys.argv.pop(1))
    if os.geteuid() == 0:
        own_mount_namespace()
    # Each test by name, and the reason of a skip.
    unittest.main(verbosity=2)
