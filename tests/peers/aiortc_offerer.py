"""The offering side of the WebRTC loopback test, on python3-aiortc.

Protocol on standard input/output, one JSON object per line:
  out {"offer": sdp}      the offer, with its candidates
  in  {"answer": sdp}     the answer to apply
  out {"result": "ok"}    after the exchange below worked, or {"result": <what failed>}

On the "lm" channel it sends the text "ping" and expects a binary message "pong:ping"; then it
sends a binary message, which must get no answer, and the text "bye", which must be answered
with the binary "pong:bye". Then it closes the connection.
"""

import asyncio
import json
import sys

import aioice.ice
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription

# aioice never offers the loopback address; on a test machine it is the only one that is sure
# to work, and the only one the test should use.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


async def main():
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    channel = pc.createDataChannel("lm")
    received = asyncio.Queue()
    opened = asyncio.Event()
    channel.on("open", opened.set)
    channel.on("message", received.put_nowait)

    await pc.setLocalDescription(await pc.createOffer())
    emit({"offer": pc.localDescription.sdp})
    line = await asyncio.get_event_loop().run_in_executor(None, sys.stdin.readline)
    answer = json.loads(line)["answer"]
    await pc.setRemoteDescription(RTCSessionDescription(sdp=answer, type="answer"))

    await asyncio.wait_for(opened.wait(), 20)
    channel.send("ping")
    first = await asyncio.wait_for(received.get(), 20)
    if first != b"pong:ping":
        return f"unexpected first answer {first!r}"
    channel.send(b"binary messages get no answer")
    channel.send("bye")
    second = await asyncio.wait_for(received.get(), 20)
    if second != b"pong:bye":
        return f"unexpected second answer {second!r}"
    await pc.close()
    return "ok"


if __name__ == "__main__":
    try:
        outcome = asyncio.run(main())
    except Exception as e:  # reported to the test, which shows it
        outcome = f"{type(e).__name__}: {e}"
    emit({"result": outcome})
