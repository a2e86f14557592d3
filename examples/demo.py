"""A real broadcast on one machine: a tracker, a broadcaster and three viewers. Run `./run demo`."""
import os
import sys
import time

from processes import HERE, Processes, test_signal

VIEWERS = 3
SECONDS = 20
MIN_FRAMES = SECONDS * 30 // 2
OUTPUT = os.path.normpath(os.path.join(HERE, "..", "build", "demo"))


def shown_as(name):
    """Shows a host's statistics and events, but not the engine's log."""
    def show(line):
        if line.startswith("["):
            sys.stdout.write("%-12s %s\n" % (name, line.partition("] ")[2]))
            sys.stdout.flush()
    return show


def count_frames(processes, recording):
    decoder = processes.ffmpeg(["-i", recording, "-an", "-f", "framecrc", "-"])
    decoder.wait()
    return sum(line.startswith("0,") for line in decoder.lines)


def broadcast(processes):
    """Returns each viewer's name, host and recording."""
    processes.tracker()
    source = processes.host(0, on_line=shown_as("broadcaster"))
    seed = os.urandom(32).encode("hex")
    encoder = processes.ffmpeg(["-re"] + test_signal(SECONDS + 10) + [source.url + seed])
    key = source.expect(r"on air; play .*/(\w+)").group(1)
    print "Broadcasting %s to %d viewers for %d seconds.\n" % (key, VIEWERS, SECONDS)

    viewers = []
    for number in range(1, VIEWERS + 1):
        name, recording = "viewer %d" % number, os.path.join(OUTPUT, "viewer%d.flv" % number)
        if os.path.exists(recording):
            os.remove(recording)
        host = processes.host(number, on_line=shown_as(name))
        processes.ffmpeg(["-i", host.url + key, "-c", "copy", recording])
        viewers.append((name, host, recording))
    time.sleep(SECONDS)

    # A host that stops hangs up on its player, which then finishes its recording.
    hosts = [source] + [host for _, host, _ in viewers]
    for process in [encoder] + hosts:
        process.interrupt()
    for process in processes[1:]:
        process.wait()
    return viewers


def main():
    if not os.path.isdir(OUTPUT):
        os.makedirs(OUTPUT)
    with Processes() as processes:
        viewers = broadcast(processes)
        print
        failed = False
        for name, host, recording in viewers:
            startup = host.find(r"startup_time (\S+)")
            frames = count_frames(processes, recording)
            if startup and frames >= MIN_FRAMES:
                print "%s started in %.1f s and received %d frames: %s" % (
                    name, float(startup.group(1)), frames, os.path.relpath(recording))
            else:
                print "%s did not get the stream (%d frames)" % (name, frames)
                failed = True
    return int(failed)


if __name__ == "__main__":
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        sys.exit(130)
    except RuntimeError as error:
        sys.exit(error)
