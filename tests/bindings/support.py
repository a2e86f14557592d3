import Queue
import fcntl
import os
import shutil
import socket
import struct
import sys
import tempfile
import textwrap
import threading
import time
import unittest

import kelo
from processes import Processes, wait_until

assert os.environ.get("KELO_ISOLATED"), "these tests open sockets: run them with ./run test"

# The address sanitizer's allocator takes none of its locks across a fork, so a child forked while
# another thread allocates may wait for ever on a lock that no thread of its own holds.
forks_while_threads_allocate = unittest.skipIf(
    "libasan" in os.environ.get("LD_PRELOAD", ""),
    "the address sanitizer's allocator is not safe across a fork")

SEED = "".join("%02x" % byte for byte in range(32))
KEY = "03A107BFF3CE10BE1D70DD18E74BC09967E4D6309BA50D5F1DDC8664125531B8"
SWARM = "56475AA75463474C0285DF5DBF2BCAB73DA651358839E9B77481B2EAB107708C"


class TestCase(unittest.TestCase):
    def assertFails(self, text, function, *args, **keywords):
        with self.assertRaises(RuntimeError) as caught:
            function(*args, **keywords)
        self.assertEqual(str(caught.exception), text)

    def assertSame(self, value, expected):
        self.assertEqual((type(value), value), (type(expected), expected))

    def make_folder(self):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        return folder

    def run_script(self, source, prologue="from support import *\n", **environment):
        """The output of a child interpreter, which must end by itself and succeed."""
        source = prologue + textwrap.dedent(source)
        with Processes() as processes:
            child = processes.start([sys.executable, "-u", "-c", source],
                                    env=dict(os.environ, **environment))
            self.assertEqual(child.wait(), 0, "\n".join([source] + child.lines))
        return "\n".join(child.lines)


class Calls(Queue.Queue):
    """A callback that keeps its arguments for another thread."""

    def __call__(self, *args):
        self.put(args)

    def method(self, *args):
        self.put(args)

    def next(self):
        return self.get(timeout=20)


def endpoint(port):
    return socket.inet_aton("127.0.0.1") + struct.pack("!H", port)


def free_within(port, seconds):
    """Whether the UDP port can be taken again, at the latest after that long."""
    def free():
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            probe.bind(("0.0.0.0", port))
            return True
        except socket.error:
            return False
        finally:
            probe.close()
    deadline = time.time() + seconds
    while not free():
        if time.time() > deadline:
            return False
        time.sleep(0.005)
    return True


def open_stream(command, name, port=1935):
    """A client that has asked to publish or play, and has been told that the stream starts."""
    def text(value):
        return struct.pack("!BH", 2, len(value)) + value

    def chunk(kind, body):
        return struct.pack("!II", 3 << 24, len(body) << 8 | kind) + "\0" * 4 + body

    client = socket.create_connection(("127.0.0.1", port), 20)
    application = "\x03\x00\x03app" + text("127.0.0.1") + "\x00\x00\x09"
    client.sendall("\x03" + "\0" * 3072 + chunk(20, text("connect") + "\x05" + application) +
                   chunk(20, text(command) + "\x05\x05" + text(name)))
    if command == "publish":
        client.sendall(chunk(8, "\x2f\x00"))
    replies = ""
    while ".Start" not in replies:
        reply = client.recv(4096)
        if not reply:
            break
        replies += reply
    return client


def wait_for_hang_up(client):
    try:
        while client.recv(4096):
            pass
    except socket.timeout:
        raise
    except socket.error:
        pass


def http_listener(processes, port):
    """A process that prints each request's line and body."""
    source = textwrap.dedent("""
        import BaseHTTPServer
        class Handler(BaseHTTPServer.BaseHTTPRequestHandler):
            def do_GET(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                print self.requestline, repr(body)
                self.wfile.write("HTTP/1.1 200 OK\\r\\nContent-Length: 0\\r\\n\\r\\n")
            do_POST = do_GET
        server = BaseHTTPServer.HTTPServer(("127.0.0.1", %d), Handler)
        print "listening"
        server.serve_forever()
    """ % port)
    listener = processes.start([sys.executable, "-u", "-c", source])
    listener.expect("listening")
    return listener


def listening_socket(port):
    """A socket on the loopback address that takes connections, which nobody answers but the
    caller."""
    service = socket.socket()
    service.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    service.bind(("127.0.0.1", port))
    service.listen(5)
    return service


def fill_with_a_pipe(descriptor):
    """Puts a full pipe behind the descriptor, so that the next write to it waits until the pipe's
    other end, which this returns, is read."""
    reader, writer = os.pipe()
    os.dup2(writer, descriptor)
    os.close(writer)
    fcntl.fcntl(descriptor, fcntl.F_SETFL, os.O_NONBLOCK)
    try:
        while True:
            os.write(descriptor, "x" * 4096)
    except OSError:
        pass
    fcntl.fcntl(descriptor, fcntl.F_SETFL, 0)
    return reader


def waits_to_write(descriptor):
    """Whether a thread of this process waits in a write to the descriptor, which is a pipe."""
    for task in os.listdir("/proc/self/task"):
        try:
            waits_in = open("/proc/self/task/%s/wchan" % task).read()
            call = open("/proc/self/task/%s/syscall" % task).read().split()
        except IOError:  # The thread has ended.
            continue
        if "pipe_write" in waits_in and call[1:2] == [hex(descriptor)]:
            return True
    return False


def longest_stall(call):
    """Makes the call on a thread of its own, and gives what it returned and the longest that this
    thread stood still meanwhile."""
    results, longest, last = [], 0, time.time()
    thread = threading.Thread(target=lambda: results.append(call()))
    thread.start()
    while True:
        longest, last = max(longest, time.time() - last), time.time()
        if not thread.is_alive():
            return results, longest
        time.sleep(0.01)
