"""Runs the tracker, hosts and ffmpeg as child processes, for the demo and the end-to-end tests."""
import os
import re
import signal
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TRACKER = "127.0.0.1:3000"


def wait_until(condition, seconds, what):
    """The condition's first true value."""
    deadline = time.time() + seconds
    while True:
        value = condition()
        if value:
            return value
        if time.time() > deadline:
            raise RuntimeError("gave up waiting for " + what)
        time.sleep(0.02)


def take_interrupts():
    """A shell starts its background jobs with Ctrl-C ignored, and children inherit that."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


class Process(object):
    """A child whose output is collected line by line."""

    def __init__(self, command, on_line=None, env=None):
        self.command = command
        self.lines = []
        self.child = subprocess.Popen(command, stdin=open(os.devnull), stdout=subprocess.PIPE,
                                      stderr=subprocess.STDOUT, close_fds=True, env=env,
                                      preexec_fn=take_interrupts)
        self.reader = threading.Thread(target=self.read, args=(on_line,))
        self.reader.daemon = True
        self.reader.start()

    def read(self, on_line):
        for line in iter(self.child.stdout.readline, ""):
            self.lines.append(line.rstrip())
            if on_line:
                on_line(line.rstrip())

    def find(self, pattern):
        return re.search(pattern, "\n".join(self.lines))

    def expect(self, pattern, seconds=30):
        return self.wait_until(lambda: self.find(pattern), seconds, repr(pattern))

    def wait(self, seconds=30):
        """The exit status."""
        self.wait_until(lambda: self.child.poll() is not None, seconds, "the end")
        self.reader.join()
        return self.child.returncode

    def wait_until(self, condition, seconds, what):
        try:
            return wait_until(condition, seconds, what)
        except RuntimeError as error:
            raise RuntimeError("\n".join(["%s from %s" % (error, self.command)] + self.lines[-30:]))

    def interrupt(self):
        if self.child.poll() is None:
            self.child.send_signal(signal.SIGINT)

    def kill(self):
        if self.child.poll() is None:
            self.child.kill()
        self.wait()


class Processes(list):
    """Starts processes, and kills those still running at the end of a `with` block."""

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        for process in self:
            process.kill()

    def start(self, command, **options):
        self.append(Process(command, **options))
        return self[-1]

    def script(self, name, arguments, ready, on_line=None):
        command = [sys.executable, "-u", os.path.join(HERE, name)] + list(arguments)
        process = self.start(command, on_line=on_line)
        process.expect(ready)
        return process

    def tracker(self):
        return self.script("tracker.py", [], "tracker listening")

    def host(self, number, arguments=(), on_line=None):
        """Hosts with different numbers use different ports."""
        port, peer_port = 1935 + number, 31400 + 10 * number
        ports = ["--port", str(port), "--peer-ports", str(peer_port), str(peer_port + 9)]
        host = self.script("host.py", ports + list(arguments), "ready;", on_line)
        host.url = "rtmp://127.0.0.1:%d/%s/" % (port, TRACKER)
        return host

    def ffmpeg(self, arguments):
        # A sanitizer that was preloaded for the module is not meant for ffmpeg.
        env = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
        return self.start("ffmpeg -nostdin -y -loglevel repeat+error".split() + arguments, env=env)


def test_signal(seconds):
    """ffmpeg's arguments for a test picture and a tone, in H.264 and AAC at about 1 Mbit/s."""
    return ("-f lavfi -i testsrc2=size=640x360:rate=30 -f lavfi -i sine=frequency=440 -t %d "
            "-c:v libx264 -preset veryfast -tune zerolatency -g 30 -b:v 1M -pix_fmt yuv420p "
            "-c:a aac -f flv" % seconds).split()
