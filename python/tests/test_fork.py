"""Forks while other threads are inside calls of the module: multiprocessing's fork start method
(the default on Linux) must give children that use the module at once and end, and the
threads of the parent go on."""

import multiprocessing
import os
import threading

import numpy as np
import pytest

import vorn

IMAGE = (np.arange(512 * 512, dtype=np.float32) % 977).reshape(512, 512)


def child_work(path):
    """In the forked child: a read and a write through the module."""
    image = vorn.read(path)
    out = path + ".%d.qmr" % os.getpid()
    vorn.write(out, image.data)
    back = vorn.read(out)
    os.remove(out)
    return float(back.data.sum())


@pytest.fixture()
def busy(tmp_path):
    """Threads that call the module without a pause (reads, writes and the point inversion)
    until the test ends."""
    path = str(tmp_path / "in.qmr")
    vorn.write(path, IMAGE)
    stop = threading.Event()
    failures = []

    def reader():
        while not stop.is_set():
            try:
                vorn.read(path)
            except Exception as e:  # noqa: BLE001 - reported by the test
                failures.append(e)

    def writer(n):
        out = str(tmp_path / ("w%d.qmr" % n))
        while not stop.is_set():
            try:
                vorn.write(out, IMAGE, mode="new")
                vorn.pinv(IMAGE, IMAGE, i1cen=(256, 250), i2cen=(256, 250))
            except Exception as e:  # noqa: BLE001
                failures.append(e)

    threads = [threading.Thread(target=reader)] + [
        threading.Thread(target=writer, args=(n,)) for n in range(2)
    ]
    for t in threads:
        t.start()
    yield path
    stop.set()
    for t in threads:
        t.join(timeout=60)
    assert not failures, failures[:3]
    assert not any(t.is_alive() for t in threads)


def test_fork_while_threads_call_the_module(busy):
    expected = float(IMAGE.sum())
    ctx = multiprocessing.get_context("fork")
    for _ in range(40):
        with ctx.Pool(1) as pool:
            result = pool.apply_async(child_work, (busy,))
            # A child that waits for a lock held by a thread it does not have never answers.
            assert result.get(timeout=30) == expected


def test_os_fork_child_uses_the_module(busy):
    for _ in range(20):
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                code = 0 if child_work(busy) == float(IMAGE.sum()) else 2
            finally:
                os._exit(code)
        # Waits at most 30 s for the child.
        for _ in range(3000):
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                break
            threading.Event().wait(0.01)
        else:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            pytest.fail("the forked child hung")
        assert os.waitstatus_to_exitcode(status) == 0
