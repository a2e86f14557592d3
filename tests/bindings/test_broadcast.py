"""The examples, and ffmpeg at both ends of a real swarm."""
import collections

import tracker
from processes import test_signal
from support import *

Frame = collections.namedtuple("Frame", "time digest")

# So that the timestamps outgrow their 24 bits fifteen seconds into the stream.
LAST_SHORT_TIMESTAMP = 0xFFFFFF
START = LAST_SHORT_TIMESTAMP // 1000 - 15


def frame_list(path):
    """ffmpeg's arguments for listing each undecoded frame with a digest."""
    return "-map 0:v -map 0:a -c copy -f framemd5".split() + [path]


def read_frames(path):
    """The video frames and the audio frames."""
    streams = [], []
    for line in open(path):
        fields = line.split(",")
        if not line.startswith("#") and len(fields) > 5:
            streams[int(fields[0])].append(Frame(int(fields[1]), fields[5].strip()))
    return streams


class Broadcast(TestCase):
    longMessage = True

    def test_players_get_the_very_frames_that_were_published(self):
        folder = self.make_folder() + "/"
        with Processes() as processes:
            processes.ffmpeg(test_signal(22) + [folder + "in.flv"]).wait(120)
            processes.ffmpeg(["-i", folder + "in.flv"] + frame_list(folder + "published")).wait()
            published = read_frames(folder + "published")

            processes.tracker()
            on_air = http_listener(processes, 8080)
            source = processes.host(0, ["--on-air", "127.0.0.1", "8080"])
            viewers = [processes.host(1), processes.host(2)]

            def play(name, host):
                return processes.ffmpeg(["-copyts", "-i", host.url + KEY] +
                                        frame_list(folder + name) + ["-f", "null", "-"])

            encoder = processes.ffmpeg(["-re", "-i", folder + "in.flv", "-c", "copy", "-f", "flv",
                                        "-output_ts_offset", str(START), source.url + SEED])
            source.expect("on air; play " + source.url + KEY)
            players = {"first": (play("first", viewers[0]), viewers[0]),
                       "second": (play("second", viewers[1]), viewers[1])}
            viewers[0].expect(r"startup_time \d")
            players["late"] = (play("late", viewers[0]), viewers[0])
            self.assertEqual((encoder.wait(), encoder.lines), (0, []))
            on_air.expect(r"GET /on_air\?swarm=%s .*\nGET /off_air\?swarm=%s " % (SWARM, SWARM))

            viewers[1].expect(r"welcomed_to_swarm 1(.|\n)* down +1\d\d KiB/s")
            for host in [source] + viewers:
                host.interrupt()
                self.assertEqual(host.wait(), 0)
                self.assertIsNone(host.find("ERROR|Traceback"), host.lines)
            for name, (player, host) in players.items():
                player.wait()
                # A server that hangs up is an input error to ffmpeg; nothing else may be.
                hang_up = KEY + ": Input/output error"
                self.assertEqual([line for line in player.lines if not line.endswith(hang_up)], [])
                # Should a player come up short, its host's last words may say why.
                context = "\n".join(["player " + name] + player.lines + host.lines[-40:])
                for sent, played in zip(published, read_frames(folder + name)):
                    self.check_frames(sent, played, context)

    def check_frames(self, sent, played, context):
        self.assertGreater(len(played), 150, context)
        self.assertLess(played[0].time, LAST_SHORT_TIMESTAMP, context)
        self.assertGreater(played[-1].time, LAST_SHORT_TIMESTAMP, context)
        offset = played[0].time - next(f.time for f in sent if f.digest == played[0].digest)
        shifted = [Frame(frame.time + offset, frame.digest) for frame in sent]
        expected = shifted[shifted.index(played[0]):]
        self.assertEqual(played, expected[:len(played)], context)


class Tracker(TestCase):
    def test_spreads_members_over_the_clubs_and_forgets_them(self):
        server, swarm = tracker.Tracker(), "s" * 32
        join = "\x00\x00\x00\x00\x0f" + swarm

        def joined(port, now=0):
            reply = server.answer(join, ("127.0.0.1", port), now)
            self.assertEqual(reply[:7], "\x03" + endpoint(port))
            size, _, club = struct.unpack_from("!IBB", reply, 11)
            return size, club, (len(reply) - 17) // 6

        self.assertEqual([joined(port) for port in range(1, 8)],
                         [(n + 1, n % 6, n) for n in range(7)])
        self.assertIsNone(server.answer("\x01\x00\x00\x00\x0f\x01" + swarm, ("127.0.0.1", 3), 0))
        self.assertEqual(joined(8)[:2], (7, 2))
        still_here = "\x02\x00\x00\x00\x0f\xff\xff\xff\xff" + swarm
        self.assertEqual(server.answer(still_here, ("127.0.0.1", 1), 20)[0], chr(44))
        self.assertEqual(joined(9, now=40), (2, 1, 1))
        for malformed in ["", join[:-1], still_here[:-1], "\x07" + join[1:],
                          join.replace("\x0f", "\x0e")]:
            self.assertIsNone(server.answer(malformed, ("127.0.0.1", 1), 40))
