"""A script that forks: the child ends as a fresh process would, and leaves its parent's engine as
it was."""
from support import *

# Waits for the child: the time it wrote just before its last thread ended, then its end, for 2 s
# at most. Prints its status, or None if it never got that far or never ended.
WAIT_FOR_THE_CHILD = """
    import select, signal
    os.close(writer)
    done = select.select([reader], [], [], 10)[0] and os.read(reader, 100)
    status, limit = None, float(done or time.time()) + 2
    while done and status is None and time.time() < limit:
        ended, code = os.waitpid(child, os.WNOHANG)
        status = code if ended else time.sleep(0.005)
    if status is None:
        os.kill(child, signal.SIGKILL)
        os.waitpid(child, 0)
    print "child's status:", status
"""


def handshake(port):
    """Whether the RTMP listener on the port answers a client's opening, within 3 s."""
    client = socket.create_connection(("127.0.0.1", port), 3)
    client.settimeout(3)
    try:
        client.sendall("\x03" + "\0" * 1536)
        answer = ""
        while len(answer) < 1 + 2 * 1536:
            part = client.recv(4096)
            if not part:
                break
            answer += part
        return len(answer) == 1 + 2 * 1536
    except socket.timeout:
        return False
    finally:
        client.close()


def indented(source, spaces):
    """The source, to stand where a line of a script is indented that far."""
    return textwrap.dedent(source).replace("\n", "\n" + " " * spaces)


def printed(output):
    """What the script printed, without the engine's log lines."""
    return [line for line in output.split("\n") if line.startswith(("child's", "received"))]


class ForkedChildren(TestCase):
    maxDiff = None

    @forks_while_threads_allocate
    def test_a_child_ends_when_its_last_thread_does_whichever_thread_forked(self):
        # Each child writes the time, and its last thread ends straight after.
        write_the_time = "os.write(writer, repr(time.time()))"
        endings = {
            "sys.exit": write_the_time + "; sys.exit(0)",
            "return": write_the_time,
            "return, keeping a manager of its own": """
                kept.append(kelo.UDPManager())
                kept[0].open_port(7400)
                kept[0].schedule(lambda: None, 60)
                """ + write_the_time,
            "return, with a thread that goes on": """
                def later():
                    time.sleep(0.3)
                    """ + write_the_time + """
                threading.Thread(target=later).start()""",
        }
        forks = {
            "a thread": "thread = threading.Thread(target=fork); thread.start(); thread.join()",
            "a manager's job": "runner.schedule(fork); forked.next()",
        }
        cases = [("extended", "a thread", ending) for ending in sorted(endings)] + [
            ("standard", "a thread", "return, keeping a manager of its own"),
            ("extended", "a manager's job", "return"),
            ("extended", "a manager's job", "return, with a thread that goes on")]
        results = []
        for logging, where, ending in cases:
            output = self.run_script("""
                import time
                kelo.begin_%s_logging()
                kelo.log("WARNING", "parent", 1, "a line for the remote log, as the parent forks")
                runner, forked, kept = kelo.UDPManager(), Calls(), []
                reader, writer = os.pipe()
                def fork():
                    global child
                    child = os.fork()
                    if child == 0:
                        os.close(reader)
                        %s
                        return
                    forked()
                %s
                %s
            """ % (logging, indented(endings[ending], 24), forks[where],
                   indented(WAIT_FOR_THE_CHILD, 16)), KELO_HOME=self.make_folder())
            results.append((logging, where, ending, printed(output)))
        self.assertEqual(results, [case + (["child's status: 0"],) for case in cases])

    @forks_while_threads_allocate
    def test_what_a_child_lets_go_of_leaves_its_parent_listening(self):
        # The parent hears a port, listens for RTMP clients and plays a stream to one. A child
        # forked on a thread of its own ends as that thread does.
        cases = [("the main thread", ending) for ending in [
            "del manager, server; sys.exit(0)",
            "sys.exit(0)",
            "manager.__init__(); server.__init__(5000, 5009, False); os._exit(0)",
            "manager.close_port(7800); os._exit(0)",
            "server.stop(); os._exit(0)",
            "server.start('127.0.0.1', 1936); os._exit(0)",
        ]] + [("a thread", "del manager, server; sys.exit(0)"),
              ("a thread", "manager.close_port(7800); server.stop()")]
        forks = {
            "the main thread": "fork()",
            "a thread": "thread = threading.Thread(target=fork); thread.start(); thread.join()",
        }
        results = []
        for where, ending in cases:
            output = self.run_script("""
                import time
                from test_forks import handshake
                manager, received = kelo.UDPManager(), Calls()
                manager.open_port(7800, received)
                server = kelo.RTMPServer(5000, 5009, False)
                server.start("127.0.0.1", 1935)
                player = open_stream("play", KEY)
                reader, writer = os.pipe()
                def fork():
                    global child, manager, server
                    child = os.fork()
                    if child == 0:
                        os.close(reader)
                        os.write(writer, repr(time.time()))
                        %s
                %s
                %s
                sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                for number in range(20):
                    sender.sendto(str(number), ("127.0.0.1", 7800))
                count = 0
                try:
                    while count < 20:
                        received.get(timeout=2)
                        count += 1
                except Queue.Empty:
                    pass
                player.settimeout(0.2)
                try:
                    player_served = player.recv(4096) != ""
                except socket.timeout:
                    player_served = True
                print "received:", count, "handshake:", handshake(1935), "player:", player_served
            """ % (ending, forks[where], indented(WAIT_FOR_THE_CHILD, 16)))
            results.append((where, ending, printed(output)))
        self.assertEqual(results, [
            case + (["child's status: 0", "received: 20 handshake: True player: True"],)
            for case in cases])
