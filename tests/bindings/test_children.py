"""A child that the host starts the usual way, with every descriptor that may be inherited."""
import subprocess

from support import *


def descriptors(pid="self"):
    """What the open descriptors of a process refer to."""
    folder = "/proc/%s/fd" % pid
    names = set()
    for name in os.listdir(folder):
        try:
            names.add(os.readlink(os.path.join(folder, name)))
        except OSError:
            pass  # The one that listed the folder.
    return names


class Children(TestCase):
    """The engine listens, serves a client, has UDP ports and a log file, and then a child starts."""

    def setUp(self):
        home = self.make_folder()
        self.log_file = home + "/vekelo.log"
        os.environ["KELO_HOME"] = home
        host_descriptors = descriptors()

        kelo.begin_extended_logging()
        self.manager = kelo.UDPManager()
        self.manager.open_port(5000)
        self.server = kelo.RTMPServer(5010, 5019, True)
        self.server.start("127.0.0.1", 1935)
        self.client = socket.create_connection(("127.0.0.1", 1935), 5)
        wait_until(lambda: "rtmp connection thread running" in open(self.log_file).read(), 20,
                   "the client to be taken")
        client = os.readlink("/proc/self/fd/%d" % self.client.fileno())
        self.engine_descriptors = descriptors() - host_descriptors - {client}

        self.child = subprocess.Popen(["sleep", "30"])

    def tearDown(self):
        self.child.kill()
        self.child.wait()
        self.client.close()
        del self.server, self.manager
        kelo.end_logging()

    def test_the_child_holds_none_of_the_engines_descriptors(self):
        sockets = [name for name in self.engine_descriptors if name.startswith("socket:")]
        # The listener, the client, the discovery port and the host's port at least.
        self.assertGreaterEqual(len(sockets), 4)
        self.assertIn(self.log_file, self.engine_descriptors)
        self.assertEqual(descriptors(self.child.pid) & self.engine_descriptors, set())

    def test_the_server_starts_again_on_its_port(self):
        self.server.stop()
        self.assertIsNone(self.server.start("127.0.0.1", 1935))
        open_stream("play", KEY)

    def test_a_refused_client_is_hung_up_at_once(self):
        self.client.sendall("\x06" + "\0" * 1536)
        wait_for_hang_up(self.client)
