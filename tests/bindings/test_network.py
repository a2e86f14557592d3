import threading
import time

from support import *


class UDPManager(TestCase):
    def setUp(self):
        self.manager = kelo.UDPManager()
        self.calls = Calls()

    def tearDown(self):
        del self.manager

    def test_datagrams(self):
        manager = self.manager
        references = sys.getrefcount(self.calls)
        self.assertSame(manager.open_port(65536 + 5000, self.calls, None, None), True)
        self.assertSame(manager.open_port(5000), False)
        manager.open_port(5001)
        self.assertSame(sorted(manager.open_ports())[1], 5001L)
        self.assertSame(manager.send("a\0c", 5001, endpoint(5000) + "ignored"), True)
        data, sender, port = self.calls.next()
        self.assertEqual((data, sender), ("a\0c", endpoint(5001)))
        self.assertSame(port, 5000)
        self.assertSame(manager.close_port(5000), True)
        self.assertSame(manager.send("", 5000, endpoint(5001)), False)
        wait_until(lambda: sys.getrefcount(self.calls) == references, 20, "the release")

    def test_multicast(self):
        manager = self.manager
        state = lambda: (manager.multicast_ip(), manager.multicast_port(), manager.local_address())
        manager.open_port(5000, None, None, "0.0.0.0")
        self.assertEqual(state(), (None, None, None))
        self.assertFalse(manager.open_port(61616, None, None, "ff02::1"))
        manager.open_port(61616, self.calls, None, "239.255.123.100")
        self.assertEqual(state(), ("239.255.123.100", 61616, "127.0.0.1"))
        manager.send("all", 5000, socket.inet_aton("239.255.123.100") + struct.pack("!H", 61616))
        self.assertEqual(self.calls.next()[0], "all")

    def test_errors(self):
        manager = self.manager
        self.assertFails("invalid arguments", kelo.UDPManager, 1)
        self.assertFails("invalid arguments", manager.close_port, "5000")
        self.assertFails("invalid receive callback", manager.open_port, 5000, 5, 5)
        self.assertFails("invalid reset callback", manager.open_port, 5000, len, 5, 5)
        for group in [239, u"239.1.1.1", "nowhere"]:
            self.assertFails("invalid multicast address", manager.open_port, 5000, len, len, group)
        self.assertFails("invalid destination", manager.send, "", 5000, "12345")
        self.assertFails("invalid callback", manager.schedule, 5)
        self.assertFails("invalid arguments argument", manager.schedule, len, 0, None)
        self.assertEqual(manager.open_ports(), [])

    def test_jobs(self):
        start, arguments = self.manager.time(), [1, 2]
        for delay in ["inf", "1e300", "nan", "-inf"]:
            self.manager.schedule(self.calls, float(delay), (delay,))
        self.manager.schedule(self.calls, 0.5, arguments)
        del arguments[:]
        self.assertEqual([self.calls.next() for _ in range(3)], [("nan",), ("-inf",), (1, 2)])
        self.assertGreaterEqual(self.manager.time() - start, 0.5)
        self.manager.schedule(lambda: self.calls(threading.current_thread().name))
        self.assertNotEqual(self.calls.next(), ("MainThread",))

    def test_a_stall_calls_the_reset_callback(self):
        self.manager.open_port(5000, None, self.calls)
        self.manager.schedule(time.sleep, 0, [5.1])
        self.assertEqual(self.calls.next(), ())

    def test_a_callback_that_raises_is_printed_and_the_next_still_runs(self):
        output = self.run_script("""
            manager, calls = kelo.UDPManager(), Calls()
            manager.schedule(lambda: 1 / 0)
            manager.schedule(lambda needed: None)
            manager.schedule(sys.exit)
            manager.schedule(calls, 0.01)
            calls.next()
        """)
        self.assertRegexpMatches(output, "(?s)Traceback.*ZeroDivisionError.*TypeError.*SystemExit")

    def test_a_failure_in_the_engine_is_a_runtime_error(self):
        output = self.run_script("""
            import resource
            kelo.UDPManager()
            limits = resource.getrlimit(resource.RLIMIT_NOFILE)
            in_use = len(os.listdir("/proc/self/fd")) - 1
            resource.setrlimit(resource.RLIMIT_NOFILE, (in_use, limits[1]))
            try:
                kelo.UDPManager()
            except RuntimeError as error:
                print error
        """)
        self.assertIn("Too many open files", output)


class Sending(TestCase):
    """A send takes its payload while it holds the interpreter lock, and keeps the lock."""

    def test_a_payload_that_another_thread_changes_or_frees_goes_whole(self):
        # Two threads send one object while the main thread empties and refills an array, or
        # closes a memory map and makes another. A datagram holds one fill of the array or the
        # other.
        output = self.run_script("""
            import array, mmap
            SIZE = 60000
            def refill(box, fill):
                del box[0][:]
                box[0].fromstring(fill * SIZE)
            def remake(box, _):
                old, box[0] = box[0], mmap.mmap(-1, SIZE)
                old.close()
            manager, sink = kelo.UDPManager(), socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            manager.open_port(6000)
            sink.bind(("127.0.0.1", 6001))
            sink.settimeout(0.2)
            for name, box, change in [("array", [array.array("c", "x" * SIZE)], refill),
                                      ("mmap", [mmap.mmap(-1, SIZE)], remake)]:
                stop, sent, whole, torn = threading.Event(), [], [0], [0]
                def send():
                    count = 0
                    while not stop.is_set():
                        try:
                            count += manager.send(box[0], 6000, endpoint(6001))
                        except RuntimeError:  # A closed map has no buffer.
                            pass
                    sent.append(count)
                def receive():
                    try:
                        while True:
                            data = sink.recv(SIZE)
                            (whole if len(set(data)) < 2 else torn)[0] += 1
                    except socket.timeout:
                        pass
                threads = [threading.Thread(target=target) for target in [send, send, receive]]
                for thread in threads:
                    thread.start()
                began, turns = time.time(), 0
                while time.time() - began < 1:
                    change(box, "xy"[turns % 2])
                    turns += 1
                stop.set()
                for thread in threads:
                    thread.join()
                print name, "sent:", min(sent) > 0, "received:", whole[0] > 0, "torn:", torn[0]
        """)
        self.assertEqual(output.split("\n"), ["array sent: True received: True torn: 0",
                                              "mmap sent: True received: True torn: 0"])

    def test_a_payload_is_any_bytes_that_one_datagram_carries(self):
        import array
        manager, sink = kelo.UDPManager(), socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(sink.close)
        manager.open_port(6000)
        sink.bind(("127.0.0.1", 6001))
        sink.settimeout(20)
        send = lambda payload: manager.send(payload, 6000, endpoint(6001))
        for payload in ["abc", u"abc", bytearray("abc"), memoryview("abc"), buffer("xabc", 1),
                        array.array("c", "abc")]:
            self.assertSame(send(payload), True)
            self.assertEqual(sink.recv(99), "abc")
        self.assertSame(send("x" * 65507), True)
        self.assertEqual(len(sink.recv(1 << 17)), 65507)
        self.assertSame(send("x" * 65508), False)
        for payload, named in [(5, "not int"), (None, "not NoneType"), ([], "not list"),
                               (u"\xe9", "(ascii), not one that it cannot encode")]:
            with self.assertRaises(TypeError) as caught:
                send(payload)
            self.assertEqual(str(caught.exception).split(", ", 1)[0], "a payload is a str")
            self.assertIn(named, str(caught.exception))
        sink.settimeout(0.5)
        self.assertRaises(socket.timeout, sink.recv, 1 << 17)
        output = self.run_script("""
            kelo.begin_standard_logging()
            manager = kelo.UDPManager()
            manager.open_port(6000)
            print manager.send("x" * 65508, 6000, endpoint(6001))
        """)
        self.assertRegexpMatches(output, r"ERROR \S+ exception sending message on port 6000: a "
                                         r"datagram carries 65507 bytes at most, not 65508\nFalse")

    def test_a_send_gives_no_other_thread_a_turn(self):
        # A send keeps the interpreter lock, so that beside a thread that loops in pure Python it
        # keeps its pace rather than waiting for a turn each time. The interpreter's own switching
        # is put off, so only a send that gives the lock up lets the other thread count.
        output = self.run_script("""
            manager, sink = kelo.UDPManager(), kelo.UDPManager()
            manager.open_port(6000)
            sink.open_port(6001)
            turns, stop = [0], []
            def other():
                while not stop:
                    turns[0] += 1
                    time.sleep(0)
            thread = threading.Thread(target=other)
            thread.start()
            while not turns[0]:
                time.sleep(0.001)
            sys.setcheckinterval(1 << 30)
            before = turns[0]
            sent = sum(manager.send("x" * 1000, 6000, endpoint(6001)) for _ in range(2000))
            taken = turns[0] - before
            stop.append(True)
            sys.setcheckinterval(100)
            thread.join()
            print "sent %d, turns taken meanwhile %d" % (sent, taken)
        """)
        self.assertEqual(output, "sent 2000, turns taken meanwhile 0")


class WithoutAGateway(TestCase):
    def test_mapping_fails(self):
        forwarder, calls = kelo.PortForwarder(refreshInterval=2**32 - 2), Calls()
        self.assertFails("invalid success callback", forwarder.add_port, 5000, -1, 5)
        self.assertFails("invalid arguments", kelo.PortForwarder, interval=5)
        self.assertIsNone(forwarder.add_port(5000, -1, calls))
        self.assertSame(calls.next()[0], 0)
        self.assertSame(forwarder.external_port(5000), 0L)
        self.assertSame(forwarder.remove_port(5000), False)
        self.assertSame(forwarder.remove_all_ports(), False)


class BehindAGateway(TestCase):
    def test_mappings_are_made_and_removed(self):
        forwarder, calls = kelo.PortForwarder(), Calls()
        forwarder.add_port(65536 + 5000, -1, None)
        forwarder.add_port(5001, 6000, calls)
        self.assertSame(calls.next()[0], 1)
        self.assertEqual(map(forwarder.external_port, [5000, 5001]), [5000, 6000])
        self.assertSame(forwarder.remove_port(5000), True)
        self.assertSame(forwarder.remove_all_ports(), True)
        self.assertEqual(map(forwarder.external_port, [5000, 5001]), [0, 0])
