#!/usr/bin/env python3
"""A userspace link between two network namespaces, for the impaired-link benchmark and test.

The relay owns two TUN devices, one moved into each namespace, and carries every IP packet between
them through an impaired path, per direction: a bottleneck of a given rate with a tail-drop queue,
a one-way delay, and random or bursty (Gilbert-Elliott) loss; "down" drops everything. The settings
change over time by a schedule whose clock starts at SIGUSR1 (or at once with --start-now).

  link-relay.py --tun-a NAME --tun-b NAME --schedule JSON [--start-now] [--seed N]

The schedule is a list of phases, each {"at": seconds, ...settings}; a phase keeps the settings of
the one before unless it names them. Settings: "rateKbps" (0 = unlimited), "delayMs" (one way),
"queueMs" (the queue at the bottleneck, in time at its rate), "loss" (0..1), "burst" (mean length of
a loss burst in packets; 1 = independent losses), "down" (bool), and "reverse": settings for the
direction b → a (by default the same delay and loss, no rate limit).

The relay is made ready before the namespaces are configured: it prints "ready" once the devices
exist. Once the schedule's clock runs it prints a JSON line each second of what went a → b in that
second: {"t": seconds, "offeredKbps", "deliveredKbps", "packets", "lost", "tailDropped", "downDropped"}.
On SIGTERM it prints one JSON line of counters per direction to stdout and exits.
"""
import argparse
import fcntl
import heapq
import json
import os
import random
import select
import signal
import struct
import sys
import time

TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000
DEFAULTS = {"rateKbps": 0, "delayMs": 0, "queueMs": 300, "loss": 0.0, "burst": 1.0, "down": False}


def open_tun(name):
    fd = os.open("/dev/net/tun", os.O_RDWR | os.O_NONBLOCK)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TUN | IFF_NO_PI))
    return fd


class Schedule:
    """The settings in force at a time since the start, per direction."""

    def __init__(self, phases):
        self.forward = []
        self.reverse = []
        current = dict(DEFAULTS)
        current_reverse = None
        for phase in sorted(phases, key=lambda p: p.get("at", 0)):
            current = {**current, **{k: v for k, v in phase.items() if k in DEFAULTS}}
            explicit = phase.get("reverse")
            base = {**DEFAULTS, "delayMs": current["delayMs"], "loss": current["loss"],
                    "burst": current["burst"], "down": current["down"]}
            if explicit is not None:
                current_reverse = {**base, **explicit}
            reverse = current_reverse if current_reverse is not None else base
            self.forward.append((phase.get("at", 0), current))
            self.reverse.append((phase.get("at", 0), reverse))

    @staticmethod
    def at(phases, seconds):
        chosen = phases[0][1] if phases else dict(DEFAULTS)
        for start, settings in phases:
            if start <= seconds:
                chosen = settings
        return chosen


class Direction:
    """One direction of the link: loss, then the bottleneck queue, then the delay."""

    def __init__(self, name, out_fd, rng):
        self.name = name
        self.out_fd = out_fd
        self.rng = rng
        self.bottleneck_free_at = 0.0
        self.in_flight = []  # (release time, sequence, packet)
        self.sequence = 0
        self.in_bad_state = False
        self.counters = {"packets": 0, "bytes": 0, "lost": 0, "tailDropped": 0, "downDropped": 0,
                         "delivered": 0, "deliveredBytes": 0, "undeliverable": 0}

    def lost(self, settings):
        loss = settings["loss"]
        if loss <= 0:
            return False
        burst = max(1.0, settings["burst"])
        if burst <= 1.0:
            return self.rng.random() < loss
        # Gilbert-Elliott with every packet lost in the bad state: mean burst length `burst`,
        # stationary loss `loss`.
        leave_bad = 1.0 / burst
        enter_bad = loss * leave_bad / max(1e-9, 1.0 - loss)
        if self.in_bad_state:
            self.in_bad_state = self.rng.random() >= leave_bad
        else:
            self.in_bad_state = self.rng.random() < enter_bad
        return self.in_bad_state

    def offer(self, packet, now, settings):
        self.counters["packets"] += 1
        self.counters["bytes"] += len(packet)
        if settings["down"]:
            self.counters["downDropped"] += 1
            return
        if self.lost(settings):
            self.counters["lost"] += 1
            return
        departure = now
        rate = settings["rateKbps"] * 1000.0
        if rate > 0:
            start = max(now, self.bottleneck_free_at)
            if (start - now) * 1000.0 > settings["queueMs"]:
                self.counters["tailDropped"] += 1
                return
            departure = start + len(packet) * 8.0 / rate
            self.bottleneck_free_at = departure
        self.sequence += 1
        heapq.heappush(self.in_flight, (departure + settings["delayMs"] / 1000.0, self.sequence, packet))

    def release(self, now):
        while self.in_flight and self.in_flight[0][0] <= now:
            _, _, packet = heapq.heappop(self.in_flight)
            try:
                os.write(self.out_fd, packet)
                self.counters["delivered"] += 1
                self.counters["deliveredBytes"] += len(packet)
            except OSError:
                # The far device is not up yet (EIO) or its queue is full: the packet is lost.
                self.counters["undeliverable"] += 1

    def next_release(self):
        return self.in_flight[0][0] if self.in_flight else None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tun-a", required=True)
    parser.add_argument("--tun-b", required=True)
    parser.add_argument("--schedule", default="[]")
    parser.add_argument("--start-now", action="store_true")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()

    schedule = Schedule(json.loads(args.schedule))
    fd_a = open_tun(args.tun_a)
    fd_b = open_tun(args.tun_b)
    rng = random.Random(args.seed)
    a_to_b = Direction("a->b", fd_b, rng)
    b_to_a = Direction("b->a", fd_a, rng)
    state = {"started": time.monotonic() if args.start_now else None, "running": True}

    def start(*_):
        if state["started"] is None:
            state["started"] = time.monotonic()

    def stop(*_):
        state["running"] = False

    signal.signal(signal.SIGUSR1, start)
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    print("ready", flush=True)

    last_tick = {"second": 0, "counters": dict(a_to_b.counters)}

    def tick(now):
        if state["started"] is None:
            return
        second = int(now - state["started"])
        if second <= last_tick["second"]:
            return
        was = last_tick["counters"]
        counters = a_to_b.counters
        delta = {key: counters[key] - was[key] for key in counters}
        print(json.dumps({"t": second, "offeredKbps": round(delta["bytes"] * 8 / 1000, 1),
                          "deliveredKbps": round(delta["deliveredBytes"] * 8 / 1000, 1),
                          "packets": delta["packets"], "lost": delta["lost"], "tailDropped": delta["tailDropped"],
                          "downDropped": delta["downDropped"]}), flush=True)
        last_tick["second"] = second
        last_tick["counters"] = dict(counters)

    while state["running"]:
        now = time.monotonic()
        tick(now)
        elapsed = 0.0 if state["started"] is None else now - state["started"]
        forward = Schedule.at(schedule.forward, elapsed)
        reverse = Schedule.at(schedule.reverse, elapsed)
        waits = [t for t in (a_to_b.next_release(), b_to_a.next_release()) if t is not None]
        timeout = max(0.0, min(waits) - now) if waits else 0.1
        try:
            readable, _, _ = select.select([fd_a, fd_b], [], [], min(timeout, 0.1))
        except InterruptedError:
            continue
        now = time.monotonic()
        for fd in readable:
            direction, settings = (a_to_b, forward) if fd == fd_a else (b_to_a, reverse)
            for _ in range(64):
                try:
                    packet = os.read(fd, 65536)
                except BlockingIOError:
                    break
                direction.offer(packet, now, settings)
        a_to_b.release(now)
        b_to_a.release(now)

    print(json.dumps({"a->b": a_to_b.counters, "b->a": b_to_a.counters}), flush=True)


if __name__ == "__main__":
    sys.exit(main())
