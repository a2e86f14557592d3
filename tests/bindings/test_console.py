import json
import re
import select
import subprocess

from support import *

# A host run as a service: its standard output is a pipe or a file, which the interpreter buffers.
BUFFERED = {name: value for name, value in os.environ.items() if name != "PYTHONUNBUFFERED"}
ENGINE_LINE = re.compile(r"\A\d+\.\d{3} INFO engine:1 (E(\d+) e*)\Z")


# The lines of a test, as its script writes them and as it reads them.
NUMBERED = """
def numbered(letter, number, size):
    return ("%s%d " % (letter, number)).ljust(size, letter.lower())
"""
exec NUMBERED


def start_host(source, output, **options):
    return subprocess.Popen([sys.executable, "-c", "from support import *\n" + NUMBERED +
                             textwrap.dedent(source)], stdin=open(os.devnull), stdout=output,
                            env=BUFFERED, close_fds=True, **options)


class Console(TestCase):
    """The engine's lines and the host's own writes to the same console each come out whole, in the
    order in which they were written."""

    def test_a_hosts_buffered_text_goes_before_the_next_engine_line(self):
        # The long line leaves the stream's buffer in two parts, the second with the next flush.
        # The host's last lines reach the reader while it still runs.
        source = """
            kelo.begin_standard_logging()
            sys.stdout.write("first " + "h" * 6000 + "\\n")
            kelo.log("INFO", "host", 1, "engine one")
            print "second", "h" * 70
            print "ready"
            kelo.log("INFO", "host", 2, "engine two")
            time.sleep(60)
        """
        expected = ["first " + "h" * 6000, "INFO host:1 engine one", "second " + "h" * 70,
                    "ready", "INFO host:2 engine two"]
        for kind in ["pipe", "file"]:
            path = self.make_folder() + "/output"
            with open(path, "w+") as output:
                host = start_host(source, subprocess.PIPE if kind == "pipe" else output)
                try:
                    if kind == "pipe":
                        text = ""
                        while "engine two\n" not in text:
                            self.assertTrue(select.select([host.stdout], [], [], 20)[0], text)
                            text += os.read(host.stdout.fileno(), 1 << 16)
                    else:
                        wait_until(lambda: "engine two\n" in open(path).read(), 20, "the output")
                        text = open(path).read()
                    running = host.poll() is None
                finally:
                    host.kill()
                    host.wait()
            lines = [re.sub(r"\A\d+\.\d{3} ", "", line) for line in text.split("\n")]
            # Lines of the same length and beginning are the same lines.
            shown = lambda lines: [(len(line), line[:24]) for line in lines]
            self.assertEqual((kind, shown(lines), running), (kind, shown(expected + [""]), True))

    def test_lines_of_many_sizes_stay_whole_and_in_order_beside_a_line_a_millisecond(self):
        # The engine writes from the manager's thread while the host writes; each host line notes
        # the engine lines done before it began and those begun after it was written.
        source = """
            import json, random
            kelo.begin_standard_logging()
            manager, state, records = kelo.UDPManager(), {"begun": 0, "done": 0}, []
            def job():
                state["begun"] += 1
                kelo.log("INFO", "engine", 1, numbered("E", state["begun"], 40))
                state["done"] = state["begun"]
                manager.schedule(job, 0.001)
            manager.schedule(job)
            time.sleep(0.05)
            generator, began = random.Random(5), time.time()
            while time.time() - began < 1.5:
                size, done = generator.randint(1, 6000), state["done"]
                sys.stdout.write(numbered("H", len(records), size) + "\\n")
                records.append((size, done, state["begun"]))
                time.sleep(0.002)
            sys.stderr.write(json.dumps(records))
            sys.stdout.flush()
            os._exit(0)
        """
        host = start_host(source, subprocess.PIPE, stderr=subprocess.PIPE)
        text, records = host.communicate()
        records = json.loads(records)
        engine, hosts, broken = {}, {}, []
        for position, line in enumerate(text.split("\n")[:-1]):
            found = ENGINE_LINE.match(line)
            if found and found.group(1) == numbered("E", int(found.group(2)), 40):
                engine[int(found.group(2))] = position
            elif re.match(r"\AH\d+ ", line):
                hosts[line] = position
            elif "starting udp manager" not in line:
                broken.append(line[:80])
        out_of_order = 0
        for number, (size, done, begun) in enumerate(records):
            position = hosts.get(numbered("H", number, size))
            if position is None:
                broken.append("host line %d" % number)
            elif any((j <= done) != (where < position) for j, where in engine.items()
                     if j <= done or j > begun):
                out_of_order += 1
        self.assertGreater((len(records), len(engine)), (300, 500))
        self.assertEqual((len(broken), broken[:3], out_of_order), (0, [], 0))

    def test_a_line_for_a_console_that_never_drains_leaves_the_hosts_flush_and_exit_free(self):
        # The host's flush, and its exit, which flushes too, take the stream while the line waits
        # for the console, first beside the stream and then past it.
        source = """
            kelo.begin_standard_logging()
            report = os.fdopen(os.dup(1), "w", 0)
            never_read = fill_with_a_pipe(1)
            writer = threading.Thread(target=kelo.log, args=("INFO", "host", 1, "held up"))
            writer.daemon = True
            writer.start()
            time.sleep(0.2)
            began = time.time()
            sys.stdout.flush()
            report.write("the flush waited %.1f s\\n" % (time.time() - began))
            wait_until(lambda: waits_to_write(1), 10, "the line to wait past the stream")
            report.write("exits at %r\\n" % time.time())
            sys.exit(0)
        """
        host = start_host(source, subprocess.PIPE)
        try:
            wait_until(lambda: host.poll() is not None, 20, "the end")
            ended = time.time()
        finally:
            if host.poll() is None:
                host.kill()
        found = re.match(r"the flush waited (\S+) s\nexits at (\S+)\n\Z", host.stdout.read())
        waited, exits = map(float, found.groups())
        self.assertEqual((host.returncode, ended - exits < 5), (0, True))
        self.assertLess(waited, 1.5)

    def test_a_hosts_buffer_larger_than_a_pipe_page_is_left_to_the_host(self):
        # The host holds more than a pipe with room is sure to take at once: a flush of it could
        # wait, and would hold the host's stream meanwhile, so the line goes past it.
        source = """
            import ctypes
            kelo.begin_standard_logging()
            report = os.fdopen(os.dup(1), "w", 0)
            never_read = fill_with_a_pipe(1)
            libc, buffer = ctypes.CDLL(None), ctypes.create_string_buffer(1 << 16)
            assert libc.setvbuf(ctypes.c_void_p.in_dll(libc, "stdout"), buffer, 0, len(buffer)) == 0
            sys.stdout.write("h" * 10000)
            os.read(never_read, 8192)
            kelo.log("INFO", "host", 1, "beside a large buffer")
            began = time.time()
            sys.stdout.write("more\\n")
            report.write("the write waited %.1f s\\n" % (time.time() - began))
            os._exit(0)
        """
        host = start_host(source, subprocess.PIPE)
        try:
            wait_until(lambda: host.poll() is not None, 10, "the end")
        finally:
            if host.poll() is None:
                host.kill()
                host.wait()
        self.assertEqual((host.returncode, host.stdout.read()), (0, "the write waited 0.0 s\n"))
