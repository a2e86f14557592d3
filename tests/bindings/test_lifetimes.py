"""Whatever could hang or crash, each in a child with a time limit."""
from support import *

BUSY = """
    class Listener(object):
        def method(self, *args):
            return [args] * 100

    listener, server = Listener(), kelo.RTMPServer(5000, 5009, False)
    kelo.subscribe(listener.method, "stat")
    server.enable_peer_samplers(0.001)
    server.start("127.0.0.1", 1935)
    manager, calls = kelo.UDPManager(), Calls()

    def again(*args):
        manager.schedule(again, 0, [object()])
        manager.send("again", 6000, endpoint(6000))
        calls()

    manager.open_port(6000, listener.method)
    again()
    calls.next(), calls.next()
"""

PUBLISH = """
    encoder = open_stream("publish", SEED)
"""

LEAK = """
    import ctypes
    ctypes.pythonapi.Py_IncRef(ctypes.py_object(globals().copy()))
"""


class Exit(TestCase):
    def test_a_script_may_end_while_callbacks_run(self):
        for _ in range(25):
            self.assertEqual(self.run_script(BUSY), "")

    def test_or_while_a_stream_publishes_even_if_it_is_never_stopped(self):
        for ending in [PUBLISH, PUBLISH + LEAK] * 3:
            self.assertEqual(self.run_script(BUSY + ending), "")

    def test_a_callback_that_falls_due_after_the_interpreter_has_gone_is_dropped(self):
        self.assertEqual(self.run_script("""
            import ctypes
            libc = ctypes.CDLL(None)
            libc["__cxa_atexit"](libc.usleep, ctypes.c_void_p(1000000), None)
            manager = kelo.UDPManager()
            ctypes.pythonapi.Py_IncRef(ctypes.py_object(manager))
            manager.schedule(id, 0.5, [None])
        """), "")

    def test_a_script_that_sets_its_own_exit_function_gets_no_callback_as_it_ends(self):
        # A manager that is never let go of runs jobs while the interpreter is torn down, and
        # another gives the lock up as it goes.
        for _ in range(20):
            self.assertEqual(self.run_script("""
                import ctypes, time
                sys.exitfunc = lambda: None
                manager, other = kelo.UDPManager(), kelo.UDPManager()
                ctypes.pythonapi.Py_IncRef(ctypes.py_object(manager))
                def job(alive=ctypes.pythonapi.Py_IsInitialized, write=os.write, manager=manager,
                        again=[]):
                    if not alive():
                        write(1, "a callback as the interpreter is torn down\\n")
                    manager.schedule(again[0])
                job.func_defaults[-1].append(job)
                for _ in range(4):
                    manager.schedule(job)
                time.sleep(0.1)
            """), "")

    def test_the_end_waits_for_callbacks_under_way_whatever_the_exit_function(self):
        # A job loops on a global of the script as it ends, and other managers give the lock up
        # while the globals are torn down.
        endings = ["sys.exitfunc = lambda: None", "import atexit; del sys.exitfunc", ""]
        for exit_function in endings:
            for _ in range(10):
                self.assertEqual(self.run_script("""
                    import ctypes
                    import time as _clock
                    %s
                    manager, others = kelo.UDPManager(), [kelo.UDPManager() for _ in range(5)]
                    ctypes.pythonapi.Py_IncRef(ctypes.py_object(manager))
                    def job():
                        for _ in range(200):
                            _clock.time()
                        manager.schedule(job)
                    for _ in range(4):
                        manager.schedule(job)
                    _clock.sleep(0.05)
                """ % exit_function), "")
        # The script's own exit function still gets its callbacks.
        self.assertEqual(self.run_script("""
            manager, calls = kelo.UDPManager(), Calls()
            def goodbye():
                manager.schedule(calls, 0, ["at the exit function"])
                print calls.next()
            sys.exitfunc = goodbye
        """), "('at the exit function',)")

    def test_a_thread_other_than_the_main_one_may_import_the_module_first(self):
        # The threading module takes the thread that first imports it for the main one.
        self.assertEqual(self.run_script("""
            import thread, time
            imported = []
            thread.start_new_thread(lambda: imported.append(__import__("kelo")), ())
            while not imported:
                time.sleep(0.01)
            manager = imported[0].UDPManager()
        """, prologue=""), "")

    def test_a_callback_that_never_returns_does_not_hold_up_the_end(self):
        self.run_script("""
            import time
            manager, calls = kelo.UDPManager(), Calls()
            manager.schedule(lambda: (calls(), time.sleep(1000)))
            calls.next()
        """)


class Reentry(TestCase):
    def test_a_callback_may_replace_or_drop_its_object(self):
        receive = "open_port(5000, act) and box[0].send('', 5000, endpoint(5000))"
        for kind, trigger in [("UDPManager", "schedule(act)"), ("UDPManager", receive),
                              ("PortForwarder", "add_port(5000, 0, act)")]:
            for action in ["box[0].__init__()", "box.pop()"]:
                self.assertEqual(self.run_script("""
                    box, go, done = [kelo.%s()], Calls(), Calls()
                    def act(*args):
                        go.next()
                        %s
                        done()
                    box[0].%s
                    go()
                    done.next()
                """ % (kind, action, trigger)), "")

    def test_a_collection_may_run_while_an_object_goes(self):
        self.assertEqual(self.run_script("""
            import gc, time
            class Subclass(kelo.UDPManager):
                pass
            for kind in [kelo.UDPManager, Subclass] * 5:
                manager, calls = kind(), Calls()
                manager.schedule(lambda: (calls(), time.sleep(0.1), gc.get_objects(), gc.collect()))
                calls.next()
                del manager
        """), "")


class ReleaseOnAnEngineThread(TestCase):
    """An engine thread that lets go of an object never waits for a thread that waits for it, and
    what needs no wait, such as a port, is given up at once."""

    def test_a_callback_lets_go_of_the_manager_whose_job_waits_for_the_callback(self):
        for action in ["box[0].__init__()", "box and box.pop()"]:
            for _ in range(3):
                self.assertEqual(self.run_script("""
                    import time
                    box, stopped, called = [kelo.UDPManager()], Calls(), Calls()
                    box[0].open_port(7000)
                    server = kelo.RTMPServer(5000, 5009, False)
                    class Listener(object):
                        def method(self, key, name, value):
                            if name == "sampler_exiting":
                                %s
                                called(time.time())
                    listener = Listener()
                    kelo.subscribe(listener.method, "peer_event")
                    server.enable_peer_samplers(0.01)
                    server.start("127.0.0.1", 1935)
                    player = open_stream("play", KEY)
                    def stop():
                        began = time.time()
                        server.stop()
                        stopped(began, time.time())
                    box[0].schedule(stop)
                    # The stop itself waits for the sampler to end, and so for its callback.
                    began, ended = stopped.get(timeout=10)
                    assert began < called.next()[0] < ended
                    assert free_within(7000, 1)
                """ % action), "")

    def test_two_managers_whose_jobs_renew_each_other(self):
        # Each job waits until the other runs too, so that each thread is busy when the other
        # lets go of its manager.
        self.assertEqual(self.run_script("""
            managers, renewed = [kelo.UDPManager(), kelo.UDPManager()], Calls()
            def renew(mine, theirs, other):
                mine.set()
                theirs.wait(10)
                other.__init__()
                renewed()
            for _ in range(5):
                running = [threading.Event(), threading.Event()]
                managers[0].schedule(renew, 0, [running[0], running[1], managers[1]])
                managers[1].schedule(renew, 0, [running[1], running[0], managers[0]])
                renewed.get(timeout=10), renewed.get(timeout=10)
        """), "")

    def test_no_release_waits_behind_another(self):
        # Each first object takes long to go: its connection ends in its own time, its on-air
        # report is never answered, or its own job sleeps.
        firsts = {
            "nothing": "first = None",
            "a server with a player": """
                first = kelo.RTMPServer(5000, 5009, False)
                first.start("127.0.0.1", 1935)
                player = open_stream("play", KEY)""",
            "a broadcast whose on-air service never answers": """
                service = listening_socket(8080)
                first = kelo.RTMPServer(5000, 5009, False)
                first.enable_on_air_threads("127.0.0.1", 8080)
                first.start("127.0.0.1", 1935)
                encoder = open_stream("publish", SEED)
                service.accept()""",
            "a manager whose own job sleeps": """
                first, started = kelo.UDPManager(), Calls()
                first.schedule(lambda: (started(), time.sleep(30)))
                started.next()""",
        }
        for name, making in sorted(firsts.items()):
            output = self.run_script("""
                import time
                %s
                box, runner, done = [first], kelo.UDPManager(), Calls()
                del first
                runner.schedule(lambda: (box.pop(), done()))
                done.next()
                second, other = [kelo.UDPManager()], kelo.UDPManager()
                second[0].open_port(7200)
                other.schedule(lambda: (second.pop(), done()))
                done.next()
                print free_within(7200, 0.5)
                # What the first one waits for may outlast the script.
                os._exit(0)
            """ % making)
            self.assertEqual((name, output), (name, "True"))

    def test_a_manager_renewed_or_dropped_gives_its_port_up_at_once_wherever_that_is(self):
        output = self.run_script("""
            other, opened = kelo.UDPManager(), Calls()
            def renew(box, action):
                if action == "renewed":
                    box[0].__init__()
                else:
                    box.pop()
                    box.append(kelo.UDPManager())
                opened(box[0].open_port(7000))
            for where in ["main thread", "job on another manager", "job on itself"]:
                for action in ["renewed", "dropped"]:
                    count = 0
                    for _ in range(20):
                        box = [kelo.UDPManager()]
                        box[0].open_port(7000)
                        if where == "main thread":
                            renew(box, action)
                        else:
                            (other if where == "job on another manager" else box[0]).schedule(
                                renew, 0, [box, action])
                        count += opened.next()[0]
                        box[0].close_port(7000)
                        free_within(7000, 5)
                    print where, action, count
        """)
        self.assertEqual(output.split("\n"), [
            "%s %s 20" % (where, action)
            for where in ["main thread", "job on another manager", "job on itself"]
            for action in ["renewed", "dropped"]])


class ForkedChildren(TestCase):
    """A child forked while engine threads run works as a fresh process would."""

    @forks_while_threads_allocate
    def test_a_forked_child_works_as_a_fresh_process(self):
        # The parent has let go of a manager on an engine thread, and forks while a callback runs.
        output = self.run_script("""
            import time
            runner, done, inside, finish = kelo.UDPManager(), Calls(), Calls(), Calls()
            first = [kelo.UDPManager()]
            runner.schedule(lambda: (first.pop(), done()))
            done.next()
            runner.schedule(lambda: (inside(), finish.get(timeout=10)))
            inside.next()
            reader, writer = os.pipe()
            child = os.fork()
            if child == 0:
                received, dropper, box = Calls(), kelo.UDPManager(), [kelo.UDPManager()]
                box[0].open_port(7100, received)
                dropper.schedule(lambda: (box.pop(), done()))
                done.next()
                print "port given up:", free_within(7100, 1)
                # A datagram for the dropped port, then one for a port that is still open.
                sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                probe, heard = kelo.UDPManager(), Calls()
                probe.open_port(7101, heard)
                sender.sendto("late", ("127.0.0.1", 7100))
                sender.sendto("probe", ("127.0.0.1", 7101))
                heard.next()
                print "dropped manager's callback got:", received.qsize()
                os.write(writer, repr(time.time()))
                sys.exit(0)
            os.close(writer)
            os.waitpid(child, 0)
            print "child ended within 0.5 s:", time.time() - float(os.read(reader, 100)) < 0.5
            finish(None)
        """)
        self.assertEqual(output.split("\n"), [
            "port given up: True", "dropped manager's callback got: 0",
            "child ended within 0.5 s: True"])

    @forks_while_threads_allocate
    def test_a_forked_child_logs_with_a_chain_of_its_own(self):
        # The parent's log worker waits for its next line as the parent forks: only the parent
        # has that thread. The child logs, perhaps ends its logging and begins it again, and ends.
        self.maxDiff = None
        endings, results = ["", "kelo.end_logging()", "kelo.begin_extended_logging()"], []
        for ending in endings:
            folder = self.make_folder()
            output = self.run_script("""
                import re, select, signal, time
                log_file = os.environ["KELO_HOME"] + "/vekelo.log"
                def logged():
                    return re.findall(r"WARNING \\w+:\\d (.*)", open(log_file).read())
                kelo.begin_extended_logging()
                kelo.log("WARNING", "parent", 1, "before the fork")
                wait_until(logged, 5, "the parent's line")
                reader, writer = os.pipe()
                child = os.fork()
                if child == 0:
                    kelo.log("WARNING", "child", 2, "in the child")
                    %s
                    os.write(writer, repr(time.time()))
                    sys.exit(0)
                os.close(writer)
                # The child's time as it was done, or now if it never got that far.
                done = select.select([reader], [], [], 5)[0] and os.read(reader, 100)
                ready = float(done or time.time())
                status = None
                while status is None and time.time() < ready + 1:
                    ended, code = os.waitpid(child, os.WNOHANG)
                    status = code if ended else time.sleep(0.005)
                if status is None:
                    os.kill(child, signal.SIGKILL)
                    os.waitpid(child, 0)
                print "child's status within 1 s:", status
                kelo.log("WARNING", "parent", 3, "after the fork")
                print "logged:", logged()
            """ % ending, KELO_HOME=folder)
            printed = [line for line in output.split("\n") if line.startswith(("child", "logged"))]
            results.append((ending, printed))
        self.assertEqual(results, [(ending, [
            "child's status within 1 s: 0",
            "logged: ['before the fork', 'in the child', 'after the fork']"]) for ending in endings])


class BlockingCalls(TestCase):
    # The script's child is forked while engine threads allocate, and runs Python before its exec.
    @forks_while_threads_allocate
    def test_a_call_that_waits_leaves_the_other_threads_running(self):
        # A FIFO stands for a slow disk: opening it waits for the other end, which a child opens a
        # second later, whatever the interpreter does meanwhile.
        output = self.run_script("""
            import subprocess
            path = %r + "/settings"
            forwarder, container = kelo.PortForwarder(), kelo.PreferenceContainer(path)

            def longest_hold(call, other_end):
                if other_end:
                    os.path.exists(path) and os.remove(path)
                    os.mkfifo(path)
                    subprocess.Popen(["sh", "-c", "sleep 1; " + other_end, path],
                                     stdout=open(os.devnull, "w"))
                return longest_stall(call)

            read, write = "timeout 5 sh -c 'echo {} > $0' $0", "; timeout 5 cat $0"
            for name, call, other_end in [
                    ("remove_all_ports", lambda: [forwarder.remove_all_ports() for _ in range(3)],
                     None),
                    ("constructor", lambda: kelo.PreferenceContainer(path, 0).uuid(), read),
                    ("read_from_disk", container.read_from_disk, read),
                    ("write_to_disk", container.write_to_disk, read + write),
                    ("lazy write", lambda: (container.set_has_sourced(1), container.has_sourced()),
                     read + write)]:
                results, longest = longest_hold(call, other_end)
                print name, results, longest < 0.2 or "held for %%.2f s" %% longest
            os.remove(path)
        """ % self.make_folder())
        self.assertEqual(output.split("\n"), [
            "remove_all_ports [[False, False, False]] True",
            "constructor [''] True",
            "read_from_disk [True] True",
            "write_to_disk [True] True",
            "lazy write [(None, True)] True"])

    @forks_while_threads_allocate
    def test_a_line_for_a_full_console_leaves_the_other_threads_running(self):
        output = self.run_script("""
            import subprocess
            kelo.begin_standard_logging()
            taken, manager = kelo.UDPManager(), kelo.UDPManager()
            taken.open_port(7300)
            manager.open_port(7301)
            console = os.dup(2)
            for name, debug, call in [
                    ("log", False, lambda: kelo.log("WARNING", "host", 1, "held up")),
                    ("open_port on a taken port", False, lambda: manager.open_port(7300)),
                    ("open_port", True, lambda: manager.open_port(7302)),
                    ("close_port", True, lambda: manager.close_port(7301)),
                    ("RTMPServer with discovery", True,
                     lambda: kelo.RTMPServer(5000, 5009, True).enable_peer_samplers(1))]:
                kelo.set_debug_logging_enabled(debug)
                drain = fill_with_a_pipe(2)
                subprocess.Popen(["sh", "-c", "sleep 1; timeout 5 cat > /dev/null"], stdin=drain,
                                 stderr=open(os.devnull, "w"), close_fds=True)
                os.close(drain)
                results, longest = longest_stall(call)
                os.dup2(console, 2)
                print name, results, longest < 0.2 or "held for %.2f s" % longest
        """)
        self.assertEqual([line for line in output.split("\n") if " INFO " not in line], [
            "log [None] True", "open_port on a taken port [False] True", "open_port [True] True",
            "close_port [True] True", "RTMPServer with discovery [None] True"])

    def test_a_console_that_never_drains_holds_up_only_the_thread_that_writes_to_it(self):
        output = self.run_script("""
            import time
            kelo.begin_standard_logging()
            taken, manager = kelo.UDPManager(), kelo.UDPManager()
            taken.open_port(7300)
            never_read = fill_with_a_pipe(2)
            caller = threading.Thread(target=manager.open_port, args=(7300,))
            caller.daemon = True
            caller.start()
            began, turns = time.time(), 0
            while time.time() - began < 1:
                turns += 1
                time.sleep(0.01)
            print "the main thread went on:", turns > 20, "while the caller waits:", caller.is_alive()
            sys.stdout.flush()
            # The caller never returns.
            os._exit(0)
        """)
        self.assertEqual(output.split("\n")[-1],
                         "the main thread went on: True while the caller waits: True")

    def test_a_console_that_never_drains_does_not_hold_up_the_exit(self):
        # The script's exit flushes its standard error while an engine line waits on it.
        source = textwrap.dedent("""
            from support import *
            kelo.begin_standard_logging()
            never_read = fill_with_a_pipe(2)
            writer = threading.Thread(target=kelo.log, args=("WARNING", "host", 1, "held up"))
            writer.daemon = True
            writer.start()
            wait_until(lambda: waits_to_write(2), 10, "the line to wait")
            print "exits"
            sys.exit(0)
        """)
        with Processes() as processes:
            child = processes.start([sys.executable, "-u", "-c", source])
            child.expect("exits", 20)
            began = time.time()
            child.wait_until(lambda: child.child.poll() is not None, 10, "the end")
            self.assertEqual((child.child.returncode, time.time() - began < 5), (0, True))


class ReentryOfAServer(TestCase):
    # These come from the sampler, from the encoder's connection, and from the sampler again while
    # the main thread waits for it.
    MOMENTS = ["sampler_starting", "audio_codec", "sampler_exiting"]

    def check(self, action):
        for moment in self.MOMENTS:
            self.assertEqual(self.run_script("""
                box, done, exited = [kelo.RTMPServer(5000, 5009, False)], Calls(), Calls()
                class Listener(object):
                    def method(self, key, name, *rest):
                        if name == %r:
                            %s
                            done()
                        if name == "sampler_exiting":
                            exited()
                listener = Listener()
                kelo.subscribe(listener.method, "stat")
                kelo.subscribe(listener.method, "peer_event")
                box[0].enable_peer_samplers(0.01)
                box[0].start("127.0.0.1", 1935)
                try:
                    encoder = open_stream("publish", SEED)
                except socket.error:
                    pass
                if %r == "sampler_exiting":
                    box[0].stop()
                done.next(), exited.next()
            """ % (moment, action, moment)), "")

    def test_stop(self):
        self.check("box[0].stop()")

    def test_restart(self):
        self.check("box[0].__init__(5000, 5009, False); box[0].start('127.0.0.1', 1935)")

    def test_drop(self):
        self.check("box.pop()")


class Replacement(TestCase):
    """Replacing a native object gives the lock up while the old one goes, and whatever runs then
    finds the new object or the old one still whole."""

    def test_a_callback_stops_the_server_that_start_is_replacing(self):
        self.assertEqual(self.run_script("""
            server, exited = kelo.RTMPServer(5000, 5009, False), Calls()
            class Listener(object):
                def method(self, key, name, value):
                    if name == "sampler_exiting":
                        server.stop()
                        exited()
            listener = Listener()
            kelo.subscribe(listener.method, "peer_event")
            server.enable_peer_samplers(0.01)
            for _ in range(10):
                server.start("127.0.0.1", 1935)
                player = open_stream("play", KEY)
                server.start("127.0.0.1", 1935)
                exited.next()
        """), "")

    def test_a_job_stops_the_server_that_start_is_replacing(self):
        self.assertEqual(self.run_script("""
            import threading
            server, manager = kelo.RTMPServer(5000, 5009, False), kelo.UDPManager()
            stopping, finished = threading.Event(), Calls()
            def stop_until_finished():
                while not stopping.is_set():
                    server.stop()
                finished()
            manager.schedule(stop_until_finished)
            # A server that is being stopped may still be listening.
            for port in range(2000, 2100):
                server.start("127.0.0.1", port)
            stopping.set()
            finished.next()
        """), "")

    def test_a_thread_uses_the_factory_that_another_is_replacing(self):
        self.assertEqual(self.run_script("""
            import threading
            server, stopping = kelo.RTMPServer(5000, 5009, False), threading.Event()
            def use_until_stopped():
                while not stopping.is_set():
                    server.enable_peer_samplers(1)
            user = threading.Thread(target=use_until_stopped)
            user.start()
            for _ in range(100):
                server.__init__(5000, 5009, False)
            stopping.set()
            user.join()
        """), "")
