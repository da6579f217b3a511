#!/usr/bin/python3
"""A plain GStreamer webrtcbin peer, the reference the session benchmarks
measure the host against on the same machine in the same run.

    /usr/bin/python3 bench/webrtcbin_peer.py send
        offers what the host offers a person: a 1280x720 H.264 test pattern
        (videotestsrc, x264enc ultrafast zerolatency, rtph264pay) and the data
        channels "input" and "sync", with webrtcbin's defaults otherwise.
    /usr/bin/python3 bench/webrtcbin_peer.py receive BYTES
        offers one data channel "sync" and reports when BYTES have arrived
        on it, counting each message in its handler and nothing more.

Signalling is JSON lines: the peer reads {"start": true} (a new peer
connection, the last one closed), {"answer": sdp} and {"ice": {...}} on
standard input, and writes {"offer": sdp}, {"ice": {...}}, {"received": n} and
{"error": text} on standard output. It ends when its input closes. Like the
host, it gathers candidates on every local address, loopback included, so the
two are measured on the same paths. Needs python3-gi, gir1.2-gst-plugins-bad-1.0
and gir1.2-nice-0.1.
"""
import ctypes
import json
import sys
import threading

import gi

gi.require_version('Gst', '1.0')
gi.require_version('GstSdp', '1.0')
gi.require_version('GstWebRTC', '1.0')
gi.require_version('Nice', '0.1')
from gi.repository import Gst, GstSdp, GstWebRTC, Nice  # noqa: E402

VIDEO = ('videotestsrc is-live=true pattern=smpte ! video/x-raw,width=1280,height=720,framerate=30/1 '
         '! videoconvert ! x264enc tune=zerolatency speed-preset=ultrafast bitrate=6000 key-int-max=300 '
         '! video/x-h264,profile=constrained-baseline ! rtph264pay pt=96 config-interval=-1 '
         '! application/x-rtp,media=video,encoding-name=H264,payload=96,clock-rate=90000 ! w. ')

out_lock = threading.Lock()


def emit(message):
    with out_lock:
        sys.stdout.write(json.dumps(message) + '\n')
        sys.stdout.flush()


def gather_on_every_address(webrtc):
    # libnice leaves loopback out unless given addresses; given any, it
    # gathers on those only (the host does the same).
    # PyGObject drops a reference of webrtcbin's own when it reads this
    # property (its wrapper then holds the only one); give one back.
    ice = webrtc.get_property('ice-agent')
    ctypes.CDLL('libgobject-2.0.so.0').g_object_ref(ctypes.c_void_p(hash(ice)))
    agent = ice.get_property('agent')
    for text in Nice.interfaces_get_local_ips(True):
        address = Nice.Address()
        if address.set_from_string(text):
            agent.add_local_address(address)


class Peer:
    """One peer connection: offered as soon as it exists, as the host does."""

    def __init__(self, mode, expected):
        if mode == 'send':
            self.pipeline = Gst.parse_launch('webrtcbin name=w bundle-policy=max-bundle ' + VIDEO)
            self.webrtc = self.pipeline.get_by_name('w')
        else:
            self.pipeline = Gst.Pipeline.new(None)
            self.webrtc = Gst.ElementFactory.make('webrtcbin', 'w')
            self.webrtc.set_property('bundle-policy', 'max-bundle')
            self.pipeline.add(self.webrtc)
        gather_on_every_address(self.webrtc)
        self.expected = expected
        self.received = 0
        self.webrtc.connect('on-ice-candidate', self.on_candidate)
        self.pipeline.set_state(Gst.State.READY)
        self.channels = [self.webrtc.emit('create-data-channel', label, None)
                         for label in (['input', 'sync'] if mode == 'send' else ['sync'])]
        if mode == 'receive':
            self.channels[0].connect('on-message-data', self.on_message)
        self.pipeline.set_state(Gst.State.PLAYING)
        self.webrtc.emit('create-offer', None, Gst.Promise.new_with_change_func(self.on_offer, None))

    def on_message(self, _channel, data):
        self.received += data.get_size()
        if self.received >= self.expected:
            emit({'received': self.received})

    def on_offer(self, promise, _data):
        promise.wait()
        # The offer lives in the reply: both stay referenced until sent.
        reply = promise.get_reply()
        offer = reply.get_value('offer')
        if offer is None:
            emit({'error': 'webrtcbin made no offer'})
            return
        sdp = offer.sdp.as_text()
        self.webrtc.emit('set-local-description', offer, None)
        emit({'offer': sdp})
        del reply

    def on_candidate(self, _element, mline, candidate):
        emit({'ice': {'candidate': candidate, 'sdpMLineIndex': mline}})

    def answer(self, text):
        _, sdp = GstSdp.SDPMessage.new_from_text(text)
        answer = GstWebRTC.WebRTCSessionDescription.new(GstWebRTC.WebRTCSDPType.ANSWER, sdp)
        self.webrtc.emit('set-remote-description', answer, None)

    def add_candidate(self, ice):
        if ice.get('candidate'):
            self.webrtc.emit('add-ice-candidate', ice.get('sdpMLineIndex') or 0, ice['candidate'])

    def stop(self):
        self.pipeline.set_state(Gst.State.NULL)


def main():
    mode = sys.argv[1] if len(sys.argv) > 1 else ''
    if mode not in ('send', 'receive'):
        sys.exit('usage: webrtcbin_peer.py send | receive BYTES')
    expected = int(sys.argv[2]) if mode == 'receive' else 0
    Gst.init(None)
    # One process for all sessions, as one host serves them: the DTLS
    # certificate is made once, for the first.
    peer = None
    for line in sys.stdin:
        message = json.loads(line)
        if 'start' in message:
            if peer:
                peer.stop()
            peer = Peer(mode, expected)
        elif 'answer' in message:
            peer.answer(message['answer'])
        elif 'ice' in message:
            peer.add_candidate(message['ice'])
    if peer:
        peer.stop()


if __name__ == '__main__':
    main()
