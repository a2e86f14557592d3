"""The least tracker that a swarm needs. Runs on Python 2.7 and 3.

It trusts whoever writes to it, so it is for trying Kelo out, not for the open internet.
docs/protocol.md has the layouts.
"""
from __future__ import print_function

import argparse
import collections
import random
import socket
import struct
import time

VERSION = 15
CLUBS = range(6)
JOIN_SWARM, LEAVE_SWARM, STILL_HERE, JOIN_SWARM_RESPONSE, STILL_HERE_RESPONSE = 0, 1, 2, 3, 44
SIZES = {JOIN_SWARM: 37, LEAVE_SWARM: 38, STILL_HERE: 41}  # Each ends with the swarm id.
REPORT_INTERVAL = (162, 232)  # 1.01 to these powers: peers report every 5 to 10 seconds.
SILENCE_LIMIT = 30

Member = collections.namedtuple("Member", "club health last_heard")


def pack_endpoint(endpoint):
    return socket.inet_aton(endpoint[0]) + struct.pack("!H", endpoint[1])


def pack_status(swarm):
    health = sum(member.health for member in swarm.values()) // len(swarm)
    return struct.pack("!HHIB", REPORT_INTERVAL[0], REPORT_INTERVAL[1], len(swarm), health)


def smallest_club(swarm):
    sizes = collections.Counter(member.club for member in swarm.values())
    return min(CLUBS, key=lambda club: sizes[club])


def peers_for(newcomer, swarm):
    """Three members at random, and one of each club."""
    others = [endpoint for endpoint in swarm if endpoint != newcomer]
    random.shuffle(others)
    one_of_each = {swarm[endpoint].club: endpoint for endpoint in others}
    return set(others[:3]) | set(one_of_each.values())


class Tracker(object):
    def __init__(self):
        self.swarms = {}  # Swarm id -> endpoint -> Member.

    def answer(self, datagram, sender, now):
        """The reply to a datagram, or None."""
        if len(datagram) < min(SIZES.values()):
            return None
        code, version, health = struct.unpack_from("!BII", datagram)
        if code not in SIZES or len(datagram) < SIZES[code] or version != VERSION:
            return None
        self.forget_the_silent(now)
        swarm = self.swarms.setdefault(datagram[SIZES[code] - 32:SIZES[code]], {})
        if code == LEAVE_SWARM:
            swarm.pop(sender, None)
            return None

        club = swarm[sender].club if sender in swarm else smallest_club(swarm)
        swarm[sender] = Member(club, min(health, 100) if code == STILL_HERE else 100, now)
        if code == STILL_HERE:
            return struct.pack("!B", STILL_HERE_RESPONSE) + pack_status(swarm)
        peers = b"".join(map(pack_endpoint, peers_for(sender, swarm)))
        return (struct.pack("!B", JOIN_SWARM_RESPONSE) + pack_endpoint(sender) +
                pack_status(swarm) + struct.pack("!B", club) + peers)

    def forget_the_silent(self, now):
        for swarm_id, swarm in list(self.swarms.items()):
            for endpoint, member in list(swarm.items()):
                if now - member.last_heard > SILENCE_LIMIT:
                    del swarm[endpoint]
            if not swarm:
                del self.swarms[swarm_id]


def serve(address, port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((address, port))
    print("tracker listening on %s:%d" % (address, port))
    tracker = Tracker()
    while True:
        datagram, sender = sock.recvfrom(2048)
        reply = tracker.answer(datagram, sender, time.time())
        try:
            if reply:
                sock.sendto(reply, sender)
        except socket.error as error:
            print("cannot answer %s:%d: %s" % (sender + (error,)))


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--address", default="127.0.0.1", help="default: %(default)s")
    parser.add_argument("--port", type=int, default=3000, help="default: %(default)s")
    try:
        serve(**vars(parser.parse_args()))
    except KeyboardInterrupt:
        pass
