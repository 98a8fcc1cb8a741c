#!/usr/bin/python3
"""A file system whose opening of some files never returns, as a network home that stopped
answering: everything else passes through to a directory on disk.

  hung_fs.py <backing directory> <mount point> <answer file> <name>...
      Mounts (FUSE) and prints "mounted" once the kernel uses it. An open of a file whose name is
      one of <name> waits until <answer file> exists (then it and every later one go on) or the
      process is killed (the kernel then fails the waiting calls). Runs in the foreground until
      unmounted or killed. (A signal would not do: the main thread stays in the FUSE loop's C
      code, where Python never runs its handlers.)

  hung_fs.py --slow <seconds> <backing directory> <mount point> <answer file> <name>...
      The same file system as a slow network home: an open of one of <name>, and the creation of a
      temporary file written in its place (".<name>.<anything>"), takes <seconds> and goes on.
"""
import errno
import os
import sys
import time

from fusepy import FUSE, FuseOSError, Operations

ARGS = sys.argv[1:]
SLOW = None
if ARGS[:1] == ["--slow"]:
    SLOW, ARGS = float(ARGS[1]), ARGS[2:]
BACKING, MOUNT, ANSWER, HUNG = ARGS[0], ARGS[1], ARGS[2], set(ARGS[3:])


class HungFiles(Operations):
    def _path(self, path):
        return os.path.join(BACKING, path.lstrip("/"))

    def init(self, path):
        print("mounted", flush=True)

    def getattr(self, path, fh=None):
        try:
            st = os.lstat(self._path(path))
        except OSError as e:
            raise FuseOSError(e.errno)
        keys = ("st_atime", "st_ctime", "st_gid", "st_mode", "st_mtime", "st_nlink", "st_size", "st_uid")
        return {k: getattr(st, k) for k in keys}

    def readdir(self, path, fh):
        return [".", ".."] + os.listdir(self._path(path))

    def _hang(self, path):
        name = os.path.basename(path)
        if SLOW is not None:
            if name in HUNG or any(name.startswith("." + h + ".") for h in HUNG):
                time.sleep(SLOW)
            return
        if name in HUNG:
            while not os.path.exists(ANSWER):
                time.sleep(0.05)

    def open(self, path, flags):
        self._hang(path)
        return os.open(self._path(path), flags)

    def create(self, path, mode, fi=None):
        self._hang(path)
        return os.open(self._path(path), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)

    def read(self, path, size, offset, fh):
        return os.pread(fh, size, offset)

    def write(self, path, data, offset, fh):
        return os.pwrite(fh, data, offset)

    def truncate(self, path, length, fh=None):
        os.truncate(self._path(path), length)

    def flush(self, path, fh):
        return 0

    def fsync(self, path, datasync, fh):
        os.fsync(fh)
        return 0

    def release(self, path, fh):
        os.close(fh)
        return 0

    def mkdir(self, path, mode):
        os.mkdir(self._path(path), mode)

    def rmdir(self, path):
        os.rmdir(self._path(path))

    def unlink(self, path):
        os.unlink(self._path(path))

    def rename(self, old, new):
        os.rename(self._path(old), self._path(new))

    def chmod(self, path, mode):
        os.chmod(self._path(path), mode)

    def chown(self, path, uid, gid):
        os.chown(self._path(path), uid, gid)

    def utimens(self, path, times=None):
        os.utime(self._path(path), times)

    def access(self, path, mode):
        if not os.access(self._path(path), mode):
            raise FuseOSError(errno.EACCES)


FUSE(HungFiles(), MOUNT, foreground=True, nothreads=False)
