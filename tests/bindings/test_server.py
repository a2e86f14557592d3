import time
import weakref

from support import *


class Server(TestCase):
    def test_errors(self):
        self.assertFails("invalid arguments", kelo.RTMPServer, 5000, 5009)
        server = kelo.RTMPServer(enable_local_peer_discovery=0, peer_port_max=1, peer_port_min=1)
        self.assertIsNone(server.stop())
        self.assertFails("invalid arguments", server.start, "127.0.0.1")
        self.assertFails("invalid arguments", server.enable_peer_samplers, "1")
        self.assertFails("invalid arguments", server.enable_on_air_threads, 1, 1)
        self.assertFails("couldn't start rtmp server", server.start, "localhost", 1935)
        self.assertFails("couldn't start rtmp server", server.start, "192.0.2.1", 1935)

    def test_a_second_start_ends_the_first_and_discovery_has_its_port(self):
        discovering = lambda: ":F0B0 " in open("/proc/net/udp").read()
        server = kelo.RTMPServer(5000, 5009, False)
        self.assertIsNone(server.start("127.0.0.1", 65536 + 1935))
        player = open_stream("play", KEY)
        self.assertFalse(discovering())
        server.__init__(5000, 5009, True)
        self.assertTrue(discovering())
        server.start("127.0.0.1", 1936)
        wait_for_hang_up(player)
        self.assertRaises(socket.error, open_stream, "play", KEY, 1935)
        open_stream("play", KEY, 1936)

    def test_streams_leave_no_thread_or_descriptor_behind(self):
        counts = lambda: [len(os.listdir("/proc/self/" + what)) for what in ["task", "fd"]]
        server = kelo.RTMPServer(5000, 5099, True)
        server.enable_peer_samplers(0.01)
        server.enable_on_air_threads("127.0.0.1", 8080)
        before = counts()
        for _ in range(5):
            server.start("127.0.0.1", 1935)
            clients = [open_stream(command, os.urandom(32).encode("hex"))
                       for command in ["publish", "play"] * 5]
            del clients[5:]
            server.stop()
            del clients[:]
        wait_until(lambda: counts() == before, 5, "the counts to return")

    def test_odd_sampling_periods_do_not_spin(self):
        server = kelo.RTMPServer(5000, 5009, False)
        server.start("127.0.0.1", 1935)
        players = []
        for period in ["0", "-1", "nan", "inf", "1e300"]:
            server.enable_peer_samplers(float(period))
            players.append(open_stream("play", os.urandom(32).encode("hex")))
        busy = time.clock()
        time.sleep(1)
        self.assertLess(time.clock() - busy, 0.8)


class Subscriptions(TestCase):
    def test_errors(self):
        class HalfAMethod(Calls):
            im_self = None

        self.assertFails("invalid arguments", kelo.subscribe, len)
        self.assertFails("invalid callback", kelo.subscribe, 5, "nowhere")
        self.assertFails("invalid channel", kelo.subscribe, len, "Stat")
        self.assertFails("callback must be a bound method", kelo.subscribe, len, "stat")
        self.assertFails("missing im_func", kelo.subscribe, HalfAMethod(), "stat")
        self.assertFails("im_self not weakly referencable", kelo.subscribe, Calls.method, "stat")

    def test_each_living_method_hears_each_publication_once(self):
        class Broken(object):
            def method(self, key, event, value):
                if event == "sampler_starting":
                    raise ValueError("this traceback is expected")

        broken, events, stats, gone = Broken(), Calls(), Calls(), Calls()
        for subscriber in [broken, gone, events, events]:
            self.assertIsNone(kelo.subscribe(subscriber.method, "peer_event"))
        kelo.subscribe(stats.method, "stat")
        gone = weakref.ref(gone)
        self.assertIsNone(gone())

        server = kelo.RTMPServer(5000, 5009, False)
        server.enable_peer_samplers(60)
        for command, name, key in [("publish", SEED, KEY + "-Source"), ("play", KEY, KEY)]:
            server.start("127.0.0.1", 1935)
            client = open_stream(command, name)
            self.assertEqual(events.next(), (key, "sampler_starting", 1.0))
            server.stop()
            self.assertEqual(events.next(), (key, "sampler_exiting", 1.0))
            self.assertIn((key, "swarm_health", "last", 0.0), stats.queue)
        self.assertTrue(events.empty())
