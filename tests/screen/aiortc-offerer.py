#!/usr/bin/python3
# A supporter peer that is not a browser, for integration tests: Debian's python3-aiortc makes the offer
# (receive-only video and an "input" data channel). Its initial offer puts video and data channel in one
# BUNDLE group but gives each section its own ICE user fragment and password, and carries its candidates
# in the description itself (no trickling). Gathers on 127.0.0.1 only; speaks the JSON lines of
# tests/browser/offerer.mjs:
#
#   stdout: ready, signal (the offer), ice, channel, track, video, sent, closed, error
#   stdin:  signal (answer, candidates), send, video, close, exit
import asyncio
import json
import sys
import time

import aioice.ice
from aiortc import RTCPeerConnection, RTCSessionDescription
from aiortc.sdp import candidate_from_sdp

# Tests stay on loopback: aioice leaves 127.0.0.1 out by default.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]


def out(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


class Offerer:
    def __init__(self):
        self.pc = RTCPeerConnection()
        self.channel = None
        self.frames = 0
        self.width = 0
        self.height = 0
        self.first_frame_at = None
        self.last_frame_at = None
        self.stream_id = None

    async def start(self):
        pc = self.pc
        pc.addTransceiver("video", direction="recvonly")
        self.channel = pc.createDataChannel("input")
        self.channel.on("open", lambda: out({"type": "channel", "state": "open"}))
        self.channel.on("close", lambda: out({"type": "channel", "state": "closed"}))

        @pc.on("iceconnectionstatechange")
        def on_ice():
            out({"type": "ice", "state": pc.iceConnectionState})

        @pc.on("track")
        def on_track(track):
            transceiver = next((t for t in pc.getTransceivers() if t.receiver.track is track), None)
            out({"type": "track", "mid": transceiver.mid if transceiver else None})
            asyncio.ensure_future(self.receive(track))

        await pc.setLocalDescription(await pc.createOffer())
        offer = pc.localDescription
        out({"type": "signal", "payload": {"sdp": {"type": offer.type, "sdp": offer.sdp}}})
        out({"type": "ready"})

    async def receive(self, track):
        while True:
            try:
                frame = await track.recv()
            except Exception:
                return
            now = time.monotonic()
            if self.first_frame_at is None:
                self.first_frame_at = now
            self.last_frame_at = now
            self.frames += 1
            self.width, self.height = frame.width, frame.height

    def codec(self):
        # The codec the answer settled on (aiortc keeps it on the transceiver; it has no statistics for it).
        for transceiver in self.pc.getTransceivers():
            if transceiver.kind == "video" and transceiver._codecs:
                return transceiver._codecs[0].mimeType
        return None

    async def handle(self, command):
        kind = command.get("type")
        if kind == "signal":
            payload = command.get("payload", {})
            if "sdp" in payload:
                sdp = payload["sdp"]
                await self.pc.setRemoteDescription(RTCSessionDescription(sdp=sdp["sdp"], type=sdp["type"]))
            elif "candidate" in payload:
                c = payload["candidate"]
                line = c.get("candidate", "")
                if line:
                    candidate = candidate_from_sdp(line.split(":", 1)[1] if line.startswith("candidate:") else line)
                    candidate.sdpMid = c.get("sdpMid")
                    candidate.sdpMLineIndex = c.get("sdpMLineIndex")
                    await self.pc.addIceCandidate(candidate)
        elif kind == "send":
            for message in command.get("messages", []):
                text = message.get("text", "")
                self.channel.send(text.encode() if message.get("binary") else text)
            out({"type": "sent"})
        elif kind == "video":
            seconds = (self.last_frame_at - self.first_frame_at) if self.frames > 1 else 0
            out({"type": "video", "framesDecoded": self.frames, "frameWidth": self.width,
                 "frameHeight": self.height, "framesPerSecond": (self.frames - 1) / seconds if seconds else 0,
                 "codec": self.codec()})
        elif kind == "close":
            await self.pc.close()
            out({"type": "closed"})
        elif kind == "exit":
            await self.pc.close()
            return False
        else:
            out({"type": "error", "message": "unknown command %s" % kind})
        return True


async def main():
    offerer = Offerer()
    await offerer.start()
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            break
        if not line.strip():
            continue
        try:
            if not await offerer.handle(json.loads(line)):
                break
        except Exception as error:  # reported, the peer goes on
            out({"type": "error", "message": repr(error)})
    await offerer.pc.close()


if __name__ == "__main__":
    asyncio.run(main())
