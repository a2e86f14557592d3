"""The least host application: an RTMP server for encoders and players, with live statistics."""
import argparse
import collections
import os
import sys
import time

sys.path.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build"))
import kelo


def say(line):
    sys.stdout.write(line + "\n")  # In one piece, since callbacks come from several threads.
    sys.stdout.flush()


class Monitor(object):
    """Prints what the engine publishes. Its methods are called on the engine's threads."""

    def __init__(self, url):
        self.url = url
        self.streams = collections.defaultdict(dict)

    def on_event(self, stream, event, value):
        key, _, source = stream.partition("-")
        if event == "sampler_starting" and source:
            say("on air; play %s/%s" % (self.url, key))
        elif event == "sampler_exiting":
            self.streams.pop(stream, None)
        if value:
            say("%s %s %g" % (self.label(stream), event, value))

    def on_stat(self, stream, name, aggregate, value):
        stats = self.streams[stream]
        stats[name, aggregate] = value
        # This is the last of the figures that come every second.
        if (name, aggregate) != ("curr_vid_bitrate", "mean"):
            return
        if stats.get(("curr_time_in_swarm", "last")):
            say("%s down %4.0f KiB/s  up %4.0f KiB/s  play delay %.2f s" % (
                self.label(stream), stats["curr_down_speed", "mean"],
                stats["curr_up_speed", "mean"], stats["curr_play_delay", "last"]))

    @staticmethod
    def label(stream):
        return "[%s %s]" % ("source" if stream.endswith("-Source") else "viewer", stream[:8])


def parse_options():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.ArgumentDefaultsHelpFormatter)
    parser.add_argument("--address", default="127.0.0.1", help="where the RTMP server listens")
    parser.add_argument("--port", type=int, default=1935, help="its TCP port")
    parser.add_argument("--peer-ports", type=int, nargs=2, default=[31400, 31499],
                        metavar=("MIN", "MAX"), help="the UDP ports that streams may take")
    parser.add_argument("--tracker", default="127.0.0.1:3000", help="shown in the URLs printed")
    parser.add_argument("--local-discovery", action="store_true", help="find peers on the LAN")
    parser.add_argument("--on-air", nargs=2, metavar=("HOST", "PORT"),
                        help="report broadcasts to this HTTP server")
    parser.add_argument("--debug", action="store_true", help="log DEBUG lines too")
    return parser.parse_args()


def main():
    options = parse_options()
    kelo.begin_standard_logging()
    kelo.set_debug_logging_enabled(options.debug)

    monitor = Monitor("rtmp://%s:%d/%s" % (options.address, options.port, options.tracker))
    kelo.subscribe(monitor.on_event, "peer_event")
    kelo.subscribe(monitor.on_stat, "stat")

    server = kelo.RTMPServer(options.peer_ports[0], options.peer_ports[1], options.local_discovery)
    server.enable_peer_samplers(0.1)
    if options.on_air:
        server.enable_on_air_threads(options.on_air[0], int(options.on_air[1]))
    try:
        server.start(options.address, options.port)
        say("ready; publish to %s/SEED" % monitor.url)
        while True:
            time.sleep(60)
    except KeyboardInterrupt:
        server.stop()
    except RuntimeError as error:
        sys.exit(error)


if __name__ == "__main__":
    main()
