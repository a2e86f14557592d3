import re
import subprocess
import time
import weakref

from support import *

TYPES = [kelo.CCallable, kelo.PortForwarder, kelo.PreferenceContainer, kelo.RTMPServer,
         kelo.UDPManager]


def public(thing):
    return [name for name in dir(thing) if not name.startswith("_")]


class Module(TestCase):
    def test_names_and_the_one_export(self):
        self.assertEqual(public(kelo), sorted("""
            CCallable begin_standard_logging begin_extended_logging set_debug_logging_enabled log
            end_logging uuid4 version protocol_version PortForwarder PreferenceContainer
            kelo_preference_path subscribe RTMPServer UDPManager""".split()))
        for owner in [kelo] + TYPES:
            for name in public(owner):
                self.assertEqual(getattr(owner, name).__doc__, name)
        symbols = subprocess.check_output(["nm", "-D", "--defined-only", kelo.__file__])
        self.assertEqual(symbols.split()[2::3], ["initkelo"])

    def test_a_second_import_by_another_path_works_on_the_same_types(self):
        again = self.make_folder()
        os.symlink(os.path.abspath(kelo.__file__), again + "/kelo.so")
        self.assertEqual(self.run_script("""
            first = sys.modules.pop("kelo")
            sys.path.insert(0, %r)
            import kelo
            assert kelo is not first and kelo.__file__ != first.__file__
            print [getattr(kelo, name) is getattr(first, name) for name in ["UDPManager", "CCallable"]]
            calls, managers = Calls(), [kelo.UDPManager(), first.UDPManager()]
            for manager in managers:
                manager.schedule(calls, 0, ["job"])
            print calls.next(), calls.next(), kelo.version()
        """ % again), "[True, True]\n('job',) ('job',) 1.0.0-alpha.2.6")

    def test_a_sub_interpreter_may_not_import_it_and_the_main_one_still_may(self):
        # Between these calls the script runs on the new interpreter's thread state, which the
        # interpreter's periodic switch of threads must not find.
        output = self.run_script("""
            import ctypes, sys
            api = ctypes.pythonapi
            api.PyThreadState_Get.restype = api.Py_NewInterpreter.restype = ctypes.c_void_p
            api.PyThreadState_Swap.argtypes = [ctypes.c_void_p]
            sys.setcheckinterval(1 << 30)
            main = api.PyThreadState_Get()
            api.Py_NewInterpreter(); api.PyRun_SimpleString(
                "try:\\n import kelo\\nexcept ImportError as error:\\n print error\\n"
            ); api.PyThreadState_Swap(main)
            sys.setcheckinterval(100)
            from support import *
            calls = Calls()
            manager = kelo.UDPManager()
            manager.schedule(calls, 0, ["job"])
            print calls.next()
        """, prologue="")
        self.assertEqual(output, "kelo can only be imported by the main interpreter\n('job',)")

    def test_versions_and_identifiers(self):
        self.assertSame(kelo.version(), "1.0.0-alpha.2.6")
        self.assertSame(kelo.protocol_version(), 15L)
        identifiers = {kelo.uuid4() for _ in range(50)}
        self.assertEqual(len(identifiers), 50)
        self.assertEqual({(len(u), ord(u[6]) >> 4, ord(u[8]) >> 6) for u in identifiers},
                         {(16, 4, 2)})
        self.assertRaises(TypeError, kelo.version, 1)
        self.assertRaises(TypeError, kelo.begin_extended_logging, tag="x")

    def test_a_subclass_that_never_initialises_its_base_only_gets_errors(self):
        arguments = dict(start=("127.0.0.1", 1), enable_on_air_threads=("h", 1),
                         send=("", 1, endpoint(1)), schedule=(len,), set_uuid=("",),
                         set_join_string=("",), set_nat_detection_result=("",))
        for base in TYPES:
            instance = type("Lazy", (base,), {"__init__": lambda self: None})()
            self.assertIs(weakref.ref(instance)(), instance)
            self.assertFails("uncallable object call", instance)
            error = "no peer factory" if base is kelo.RTMPServer else "object is not initialized"
            for name in public(base):
                method = getattr(instance, name)
                try:
                    self.assertFails(error, method, *arguments.get(name, (1,)))
                except TypeError:
                    self.assertFails(error, method)
        self.assertFails("uncallable object call", kelo.CCallable(1, any="thing"))

    def test_an_instance_takes_only_a_class_of_its_own_type(self):
        output = self.run_script("""
            def subclass(name, base, slots=()):
                return type(name, (base,), {"__slots__": slots})
            kinds = [subclass("My" + base.__name__, base) for base in [
                kelo.CCallable, kelo.PortForwarder, kelo.PreferenceContainer, kelo.RTMPServer,
                kelo.UDPManager]] + [subclass("Slotted", object, ("a",))]
            pairs = [(kind, other) for kind in kinds for other in kinds if kind is not other]
            for kind, other in pairs + [(kinds[4], subclass("MyOtherUDPManager", kelo.UDPManager))]:
                instance = kind.__new__(kind)
                try:
                    instance.__class__ = other
                except TypeError as error:
                    print error
                print type(instance).__name__
        """)
        names = ["My" + kind.__name__ for kind in TYPES] + ["Slotted"]
        error = "__class__ assignment: '%s' object layout differs from '%s'"
        expected = sum([[error % (kind, other), kind] for kind in names for other in names
                        if kind != other], [])
        self.assertEqual(output.split("\n"), expected + ["MyOtherUDPManager"])

    def test_processes_draw_different_connection_ids(self):
        source = """
            tracker = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            tracker.bind(("127.0.0.1", 3000))
            server = kelo.RTMPServer(5000, 5000, False)
            server.start("127.0.0.1", 1935)
            player = open_stream("play", KEY)
            _, viewer = tracker.recvfrom(99)
            # Lists itself, and answers as a member of club 1 once the viewer asks it for peers.
            tracker.sendto("\\x03" + endpoint(5000) + "\\0" * 10 + endpoint(3000), viewer)
            next(d for d in iter(lambda: tracker.recv(99), "") if d[0] == chr(35))
            tracker.sendto("\\x24\\0\\x01" + "\\0" * 10, viewer)
            tracker.sendto(struct.pack("!BIBB", 27, 15, 1, 0) + endpoint(3000) + "\\0" * 23, viewer)
            receiving = next(d for d in iter(lambda: tracker.recv(99), "") if d[0] == chr(20))
            print receiving[2:6].encode("hex")
        """
        self.assertNotEqual(self.run_script(source), self.run_script(source))


class Logging(TestCase):
    def test_levels_and_switches(self):
        output = self.run_script("""
            kelo.log("ERROR", "early", 1, "nobody listens")
            kelo.begin_standard_logging("ignored")
            kelo.log("DEBUG", "off", 2, "dropped")
            kelo.set_debug_logging_enabled([1])
            kelo.log("DEBUG", "some/host.py", 3, "100%d")
            kelo.log("CRITICAL", "host", 4, "bad")
            kelo.end_logging()
            kelo.log("ERROR", "late", 5, "nobody listens")
        """)
        self.assertRegexpMatches(
            output, r"\A\d+\.\d{3} DEBUG some/host.py:3 100%d\n\d+\.\d{3} ERROR host:4 bad\Z")
        self.assertFails("invalid logging level", kelo.log, "info", "f", 1, "m")
        self.assertFails("invalid arguments", kelo.log, "INFO", "f", "1", "m")
        self.assertFails("invalid arguments", kelo.begin_extended_logging, 5)

    def test_extended_logging_reaches_console_file_and_service_even_at_exit(self):
        folder = self.make_folder()
        source = """
            kelo.begin_extended_logging("tag")
            kelo.log("INFO", "host", 1, "calm")
            kelo.log("WARNING", "host", 2, "worried")
        """
        with Processes() as processes:
            service = http_listener(processes, 80)
            self.run_script(source, KELO_HOME=self.make_folder(), KELO_LOG_HOST="localhost")
            output = self.run_script(source, KELO_HOME=folder, KELO_LOG_HOST="localhost",
                                     KELO_LOG_TOKEN="token")
            service.expect(r"\Alistening\nPOST /inputs/token HTTP/1.1 "
                           r"'tag\\n\S+ WARNING host:2 worried'\Z")
        self.assertIn("INFO host:1 calm", output)
        self.assertEqual(open(folder + "/vekelo.log").read(), output + "\n")

    def test_a_chain_that_goes_posts_its_queue_while_other_threads_run(self):
        # The service answers from a script thread, which it can only do if the call lets it run.
        source = """
            import threading, time
            service, answers = listening_socket(80), []
            def answer():
                client, request = service.accept()[0], ""
                while "queued" not in request:
                    request += client.recv(4096)
                answers.append((time.time(), request.split("\\r\\n\\r\\n", 1)[1]))
                client.sendall("HTTP/1.1 200 OK\\r\\nContent-Length: 0\\r\\n\\r\\n")
            answering = threading.Thread(target=answer)
            answering.start()
            kelo.begin_extended_logging()
            kelo.log("WARNING", "host", 1, "queued")
            began = time.time()
            kelo.%s
            ended = time.time()
            answering.join()
            answered, body = answers[0]
            print "answered", "during" if began < answered < ended else "outside", "the call:", body
        """
        for ending in ["end_logging()", "begin_standard_logging()", "begin_extended_logging()"]:
            output = self.run_script(source % ending, KELO_HOME=self.make_folder(),
                                     KELO_LOG_HOST="localhost", KELO_LOG_TOKEN="token")
            self.assertRegexpMatches(output,
                                     r"\nanswered during the call: \S+ WARNING host:1 queued\Z")

    def test_a_ctrl_c_ends_the_wait_for_a_silent_service(self):
        output = self.run_script("""
            import signal, time
            service = listening_socket(80)
            kelo.begin_extended_logging()
            kelo.log("WARNING", "host", 1, "never answered")
            threading.Timer(0.5, os.kill, [os.getpid(), signal.SIGINT]).start()
            began = time.time()
            try:
                kelo.end_logging()
            except KeyboardInterrupt:
                print "interrupted within 1 s:", time.time() - began < 1.5
        """, KELO_HOME=self.make_folder(), KELO_LOG_HOST="localhost", KELO_LOG_TOKEN="token")
        self.assertRegexpMatches(output, r"\ninterrupted within 1 s: True\Z")

    def test_a_dead_log_service_holds_the_exit_for_one_post_at_most(self):
        # Every lookup of the service's host waits for a name server that never answers.
        name_server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        name_server.bind(("127.0.0.1", 53))
        self.addCleanup(name_server.close)
        settings = self.make_folder() + "/resolv.conf"
        open(settings, "w").write("nameserver 127.0.0.1\noptions attempts:1 timeout:30\n")
        subprocess.check_call(["mount", "--bind", settings, "/etc/resolv.conf"])
        self.addCleanup(subprocess.check_call, ["umount", "/etc/resolv.conf"])
        output = self.run_script("""
            import time
            kelo.begin_extended_logging()
            for line in range(20):
                kelo.log("WARNING", "host", line, "worried")
                time.sleep(0.25)
            print "last line at", repr(time.time())
        """, KELO_HOME=self.make_folder(), KELO_LOG_HOST="logs.example", KELO_LOG_TOKEN="token")
        exited = time.time()
        last_line = float(re.search(r"^last line at (\S+)$", output, re.M).group(1))
        self.assertLess(exited - last_line, 15)

    def test_a_chain_that_goes_is_drained_by_the_caller_not_by_an_engine_thread(self):
        # With the console full, the manager's thread waits in its first line, holding a copy of
        # the chain, until the ending has returned.
        source = """
            import threading, time
            service = listening_socket(80)
            kelo.begin_extended_logging()
            kelo.log("WARNING", "host", 1, "never answered")
            report = os.dup(1)
            console = fill_with_a_pipe(1)
            manager = kelo.UDPManager()
            time.sleep(0.5)
            began = time.time()
            kelo.%s
            ended = time.time()
            def drain():
                while os.read(console, 1 << 16):
                    pass
            reader = threading.Thread(target=drain)
            reader.daemon = True
            reader.start()
            del manager
            dropped = time.time()
            os.dup2(report, 1)
            print "ending took %%.1f s, the drop %%.1f s" %% (ended - began, dropped - ended)
        """
        for ending in ["end_logging()", "begin_standard_logging()"]:
            output = self.run_script(source % ending, KELO_HOME=self.make_folder(),
                                     KELO_LOG_HOST="localhost", KELO_LOG_TOKEN="token")
            ending, drop = map(float, re.search(r"ending took (\S+) s, the drop (\S+) s",
                                                output).groups())
            self.assertTrue(8 < ending < 11 and drop < 1, output)

    def test_an_ending_that_drops_lines_says_how_many_on_the_console_and_in_the_file(self):
        # The process's end as well as end_logging. The service is the script's own socket, which
        # the interpreter may close before the process's end is logged: then the first post is
        # refused, and every line is dropped.
        for ending in ["kelo.end_logging()", ""]:
            folder = self.make_folder()
            output = self.run_script("""
                service = listening_socket(80)
                kelo.begin_extended_logging()
                for line in range(4):
                    kelo.log("WARNING", "host", line, "never posted " + "x" * 600)
                %s
            """ % ending, KELO_HOME=folder, KELO_LOG_HOST="localhost", KELO_LOG_TOKEN="token")
            note = r"\n\S+ WARNING LoggerLogger:\d+ dropped [234] lines that could not be passed " \
                   r"on before the end\Z"
            self.assertRegexpMatches(output, note)
            self.assertRegexpMatches(open(folder + "/vekelo.log").read(), note[:-2] + r"\n\Z")

    def test_with_the_service_refusing_each_ending_is_quick_and_says_what_it_dropped(self):
        # A second of lines, a post refused at once and the pause after it begun: the ending tries
        # once more, at once, and counts every line.
        source = """
            import time
            kelo.begin_extended_logging()
            for line in range(50):
                kelo.log("WARNING", "host", line, "refused " + "x" * 100)
                time.sleep(0.02)
            began = time.time()
            %s
            print "ended in %%.3f s, last line at %%r" %% (time.time() - began, time.time())
        """
        for ending in ["kelo.end_logging()", "kelo.begin_extended_logging('tag2')", ""]:
            folder = self.make_folder()
            output = self.run_script(source % ending, KELO_HOME=folder, KELO_LOG_HOST="localhost",
                                     KELO_LOG_TOKEN="token")
            exited = time.time()
            call, last_line = map(float, re.search(r"ended in (\S+) s, last line at (\S+)",
                                                   output).groups())
            self.assertLess(call, 2, (ending, output[-300:]))
            self.assertLess(exited - last_line, 2, (ending, output[-300:]))
            note = r"\n\S+ WARNING LoggerLogger:\d+ dropped 50 lines that could not be passed on " \
                   r"before the end\n"
            self.assertRegexpMatches(output + "\n", note)
            self.assertRegexpMatches(open(folder + "/vekelo.log").read(), note)

    def test_short_lines_before_one_too_large_for_the_queue_are_posted(self):
        output = self.run_script("""
            import re
            service, bodies = listening_socket(80), []
            arrived, held = threading.Event(), threading.Event()
            def serve():
                while True:
                    client, request = service.accept()[0], ""
                    while "\\r\\n\\r\\n" not in request:
                        request += client.recv(4096)
                    head, body = request.split("\\r\\n\\r\\n", 1)
                    length = int(re.search(r"Content-Length: (\\d+)", head).group(1))
                    while len(body) < length:
                        body += client.recv(4096)
                    arrived.set()
                    held.wait()
                    bodies.append(body)
                    client.sendall("HTTP/1.1 200 OK\\r\\nContent-Length: 0\\r\\n\\r\\n")
                    client.close()
            server = threading.Thread(target=serve)
            server.daemon = True
            server.start()
            kelo.begin_extended_logging()
            kelo.log("WARNING", "host", 1, "held " + "x" * 600)
            arrived.wait(10)
            for number in range(20):
                kelo.log("WARNING", "host", 2, "short line %02d" % number)
            kelo.log("WARNING", "host", 3, "h" * (3 << 19))
            held.set()
            kelo.end_logging()
            posted = "\\n".join(bodies)
            print "%d of 20 arrived" % sum("short line %02d" % n in posted for n in range(20))
        """, KELO_HOME=self.make_folder(), KELO_LOG_HOST="localhost", KELO_LOG_TOKEN="token")
        self.assertRegexpMatches(output, r"\n20 of 20 arrived\Z")

    def test_a_flood_of_lines_for_a_silent_service_stays_within_its_bound(self):
        # The console and the file are left out of the figure: they keep nothing.
        source = """
            import re
            service = listening_socket(80)
            console = os.dup(1)
            quiet = os.open(os.devnull, os.O_WRONLY)
            os.dup2(quiet, 1)
            os.dup2(quiet, 2)
            def peak():
                status = open("/proc/self/status").read()
                return int(re.search(r"VmHWM:\\s+(\\d+) kB", status).group(1)) / 1024.0
            kelo.begin_extended_logging()
            line = "x" * 1000
            for number in xrange(%d):
                kelo.log("WARNING", "host", number, line)
            os.write(console, "peak %%.1f MiB\\n" %% peak())
            os._exit(0)
        """
        environment = dict(KELO_HOME=self.make_folder(), KELO_LOG_HOST="localhost",
                           KELO_LOG_TOKEN="token")
        if "ASAN_OPTIONS" in os.environ:
            # Freed memory would otherwise stay the sanitizer's.
            environment["ASAN_OPTIONS"] = os.environ["ASAN_OPTIONS"] + ":quarantine_size_mb=0"
        peaks = [float(self.run_script(source % lines, **environment).split()[1])
                 for lines in [5000, 100000]]
        self.assertLess(peaks[1] - peaks[0], 8, peaks)


class Preferences(TestCase):
    def test_defaults_and_their_types(self):
        preferences = kelo.PreferenceContainer()
        settings = preferences.as_dict()
        self.assertEqual((len(settings), len(public(preferences))), (24, 51))
        for name, value in settings.items():
            self.assertSame(getattr(preferences, name)(), value)
        self.assertSame(settings["udp_port_range_start"], 31400L)
        self.assertSame(settings["update_speed"], -1L)
        self.assertSame(settings["has_sourced"], False)
        self.assertSame(settings["nat_detection_result"], "unknown")
        self.assertSame(preferences.read_from_disk(), False)
        self.assertSame(preferences.write_to_disk(), False)

    def test_conversions(self):
        class Undecided(object):
            def __nonzero__(self):
                raise ValueError()

        preferences = kelo.PreferenceContainer()
        for name, accepted, rejected in [
                ("ui_pid", [(True, 1L), (2**32 - 1, 2L**32 - 1)], [-1, 2**32, 2**70, 1.0, "1"]),
                ("update_speed", [(-2**31, -2L**31), (2.9, 2L)], [2**31, "1", None, float("nan")]),
                ("has_sourced", [("x", True), ([], False)], [Undecided()]),
                ("uuid", [(u"a", "a"), ("\0\xff", "\0\xff")], [5, u"\xe9"])]:
            getter, setter = getattr(preferences, name), getattr(preferences, "set_" + name)
            for value, stored in accepted:
                self.assertIsNone(setter(value))
                self.assertSame(getter(), stored)
            for value in rejected:
                self.assertFails("invalid value", setter, value)
                self.assertSame(getter(), stored)
            self.assertFails("must provide value", setter)

    def test_the_file(self):
        os.environ["KELO_HOME"] = self.make_folder()
        path = kelo.kelo_preference_path()
        self.assertEqual(path, os.environ["KELO_HOME"] + "/VekeloData.sto")
        identifier = kelo.uuid4()
        kelo.PreferenceContainer(path, False).set_uuid(identifier)
        self.assertFalse(os.path.exists(path))
        kelo.PreferenceContainer(path).set_uuid(identifier)
        self.assertEqual(kelo.PreferenceContainer(autowrite=0, filePath=unicode(path)).uuid(),
                         identifier)
        self.assertFails("invalid file path", kelo.PreferenceContainer, None)
        self.assertFails("invalid arguments", kelo.PreferenceContainer, path=path)
