#!/usr/bin/python3
"""aiortc (Debian's python3-aiortc) as an independent judge of the rtc layer's
descriptions and H.264 packets. Every mode is bounded by its caller."""
import asyncio
import struct
import subprocess
import sys

from aiortc import RTCPeerConnection, RTCSessionDescription
from aiortc.codecs.h264 import H264PayloadDescriptor
from aiortc.rtp import RtpPacket


async def answer_offer(path):
    """Takes our offer and prints aiortc's answer to it."""
    pc = RTCPeerConnection()
    with open(path, newline="") as f:
        offer = f.read()
    await pc.setRemoteDescription(RTCSessionDescription(sdp=offer, type="offer"))
    await pc.setLocalDescription(await pc.createAnswer())
    sys.stdout.write(pc.localDescription.sdp)
    await pc.close()


async def offer_and_accept(tool):
    """Offers video, audio and data; our answer tool answers; aiortc must accept it."""
    # Closing right after the check ends aiortc's connect task with an error nobody awaits.
    asyncio.get_running_loop().set_exception_handler(lambda loop, context: None)
    pc = RTCPeerConnection()
    pc.addTransceiver("video", direction="sendrecv")
    pc.addTransceiver("audio", direction="recvonly")
    pc.createDataChannel("chat")
    await pc.setLocalDescription(await pc.createOffer())
    answer = subprocess.run([tool], input=pc.localDescription.sdp.encode(), capture_output=True, timeout=30,
                            check=True).stdout.decode()
    await pc.setRemoteDescription(RTCSessionDescription(sdp=answer, type="answer"))
    for transceiver in pc.getTransceivers():
        print(transceiver.kind, transceiver.mid, transceiver.currentDirection)
    print("sctp", "yes" if pc.sctp is not None else "no")
    await pc.close()


def _escape(text):
    return text.replace("\\", "\\\\").replace("\n", "\\n").replace("\r", "\\r")


def _unescape(text):
    out, i = [], 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text):
            i += 1
            c = {"n": "\n", "r": "\r"}.get(text[i], text[i])
        out.append(c)
        i += 1
    return "".join(out)


def _emit(kind, payload=""):
    sys.stdout.write(kind + " " + _escape(str(payload)) + "\n")
    sys.stdout.flush()


async def live():
    """A live peer on loopback: answers our offer (candidates in the answer),
    echoes every data-channel message and reports when each arrived, sends a
    tone of its own on the audio section and counts the frames it decodes of
    ours. Lines on stdin/stdout as testing/live_peer.h describes."""
    import aioice.ice
    from aiortc import RTCConfiguration
    from aiortc.mediastreams import AudioStreamTrack, MediaStreamError

    # Loopback only: aioice leaves it out, and no STUN server is asked.
    aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"] if use_ipv4 else []
    asyncio.get_running_loop().set_exception_handler(lambda loop, context: None)
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    loop = asyncio.get_running_loop()
    arrivals = []

    @pc.on("datachannel")
    def on_datachannel(channel):
        @channel.on("message")
        def on_message(message):
            arrivals.append(loop.time())
            channel.send(message)
            if message == "done":
                first = arrivals[0]
                _emit("arrivals", " ".join("%.6f" % (t - first) for t in arrivals[:-1]))

    async def count_frames(track):
        frames = 0
        while True:
            try:
                await track.recv()
            except MediaStreamError:
                return
            frames += 1
            if frames % 25 == 0:
                _emit("audio-frames", frames)

    @pc.on("track")
    def on_track(track):
        asyncio.ensure_future(count_frames(track))

    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    _emit("ready")
    while True:
        line = (await reader.readline()).decode()
        if not line:
            break
        kind, _, payload = line.rstrip("\n").partition(" ")
        payload = _unescape(payload)
        if kind == "offer":
            await pc.setRemoteDescription(RTCSessionDescription(sdp=payload, type="offer"))
            pc.addTrack(AudioStreamTrack())
            await pc.setLocalDescription(await pc.createAnswer())
            _emit("answer", pc.localDescription.sdp)
    await pc.close()


def depayload_h264(path):
    """Prints, as hex, the Annex-B stream aiortc rebuilds from length-prefixed RTP packets."""
    with open(path, "rb") as f:
        data = f.read()
    pos, out = 0, b""
    while pos < len(data):
        (n,) = struct.unpack(">I", data[pos:pos + 4])
        packet = RtpPacket.parse(data[pos + 4:pos + 4 + n])
        pos += 4 + n
        out += H264PayloadDescriptor.parse(packet.payload)[1]
    sys.stdout.write(out.hex())


if __name__ == "__main__":
    mode, argument = sys.argv[1], sys.argv[2]
    if mode == "answer-offer":
        asyncio.run(answer_offer(argument))
    elif mode == "offer-and-accept":
        asyncio.run(offer_and_accept(argument))
    elif mode == "live":
        asyncio.run(live())
    elif mode == "depayload-h264":
        depayload_h264(argument)
    else:
        sys.exit("unknown mode " + mode)
