"""A plain GStreamer sender for the input-to-photon benchmark's reference.

It streams the X display named by DISPLAY as a plain pipeline would:
ximagesrc ! videoconvert ! x264enc (zerolatency, ultrafast) in constrained
baseline ! rtph264pay ! webrtcbin, and injects the key messages that arrive on
its data channel "input" ({"t":"k","code":"KeyA","d":true}) through XTEST, so
that a page can time a key to the frame that shows it just as it times the
host's. Signalling goes over standard input and output, one JSON object a
line: it writes {"offer": sdp} and {"ice": candidate}, and reads {"answer":
sdp} and {"ice": candidate}. Only loopback candidates are gathered.

    DISPLAY=:N /usr/bin/python3 bench/reference_sender.py --fps 60 [--kbps 6000]

Needs Debian's python3-gi, gir1.2-gst-plugins-bad-1.0,
gstreamer1.0-plugins-{good,bad,ugly} and gstreamer1.0-nice.
"""
import argparse
import ctypes
import json
import sys
import threading

import gi

gi.require_version('Gst', '1.0')
gi.require_version('GstSdp', '1.0')
gi.require_version('GstWebRTC', '1.0')
from gi.repository import GLib, Gst, GstSdp, GstWebRTC  # noqa: E402


class Keys:
    """XTEST key presses by the browser's key code, for the letters."""

    def __init__(self):
        self.x11 = ctypes.CDLL('libX11.so.6')
        self.xtst = ctypes.CDLL('libXtst.so.6')
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XStringToKeysym.restype = ctypes.c_ulong
        self.x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
        self.x11.XKeysymToKeycode.restype = ctypes.c_ubyte
        self.x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x11.XFlush.argtypes = [ctypes.c_void_p]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.display = self.x11.XOpenDisplay(None)
        if not self.display:
            raise SystemExit('cannot open the X display')

    def key(self, code, down):
        if not (len(code) == 4 and code.startswith('Key')):
            return
        keysym = self.x11.XStringToKeysym(code[3].lower().encode())
        keycode = self.x11.XKeysymToKeycode(self.display, keysym)
        self.xtst.XTestFakeKeyEvent(self.display, keycode, 1 if down else 0, 0)
        self.x11.XFlush(self.display)


def say(message):
    sys.stdout.write(json.dumps(message) + '\n')
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--fps', type=int, default=30)
    parser.add_argument('--kbps', type=int, default=6000)
    args = parser.parse_args()

    Gst.init(None)
    keys = Keys()
    pipeline = Gst.parse_launch(
        f'ximagesrc show-pointer=true ! video/x-raw,framerate={args.fps}/1 ! videoconvert ! '
        f'video/x-raw,format=I420 ! x264enc tune=zerolatency speed-preset=ultrafast bitrate={args.kbps} '
        f'key-int-max={4 * args.fps} ! video/x-h264,profile=constrained-baseline ! '
        'rtph264pay config-interval=-1 aggregate-mode=zero-latency pt=96 ! '
        'application/x-rtp,media=video,encoding-name=H264,payload=96 ! '
        'webrtcbin name=peer bundle-policy=max-bundle')
    peer = pipeline.get_by_name('peer')

    loop = GLib.MainLoop()

    def on_message(_channel, text):
        try:
            message = json.loads(text)
        except ValueError:
            return
        if message.get('t') == 'k':
            keys.key(message.get('code', ''), bool(message.get('d')))

    # webrtcbin makes data channels only once it is out of the NULL state.
    pipeline.set_state(Gst.State.READY)
    channel = peer.emit('create-data-channel', 'input', None)
    channel.connect('on-message-string', on_message)

    offered = []

    def on_offer(promise, _data):
        # Negotiation is asked for once more as the pipeline starts; an offer
        # asked for before it has started comes back empty.
        reply = promise.get_reply()
        offer = reply.get_value('offer') if reply is not None else None
        if offer is None or offered:
            return
        offered.append(True)
        peer.emit('set-local-description', offer, None)
        say({'offer': offer.sdp.as_text()})

    def on_negotiation_needed(_element):
        peer.emit('create-offer', None, Gst.Promise.new_with_change_func(on_offer, None))

    def on_candidate(_element, mline, candidate):
        say({'ice': {'candidate': candidate, 'sdpMLineIndex': mline}})

    peer.connect('on-negotiation-needed', on_negotiation_needed)
    peer.connect('on-ice-candidate', on_candidate)

    def read_signals():
        for line in sys.stdin:
            message = json.loads(line)
            if 'answer' in message:
                _, sdp = GstSdp.SDPMessage.new_from_text(message['answer'])
                answer = GstWebRTC.WebRTCSessionDescription.new(GstWebRTC.WebRTCSDPType.ANSWER, sdp)
                peer.emit('set-remote-description', answer, None)
            elif 'ice' in message and message['ice'].get('candidate'):
                peer.emit('add-ice-candidate', message['ice'].get('sdpMLineIndex') or 0, message['ice']['candidate'])
        GLib.idle_add(loop.quit)

    threading.Thread(target=read_signals, daemon=True).start()
    pipeline.set_state(Gst.State.PLAYING)
    try:
        loop.run()
    finally:
        pipeline.set_state(Gst.State.NULL)


if __name__ == '__main__':
    main()
