#!/usr/bin/env python3
"""Checks a recorded voice message with Python's wave module: one channel,
8-bit samples at 8000 per second, and the samples of the line bytes the
caller sent (bit-reversed A-law as COMMON-ISDN-API carries speech),
decoded by audioop, within one step of 8-bit rounding.

Usage: voice_wav.py WAVFILE LINEFILE
Prints "frames N"; exit status 1 on any difference."""
import audioop
import sys
import wave

line = open(sys.argv[2], 'rb').read()
with wave.open(sys.argv[1], 'rb') as w:
    if (w.getnchannels(), w.getsampwidth(), w.getframerate()) != (1, 1, 8000):
        print('format', w.getnchannels(), w.getsampwidth(), w.getframerate())
        sys.exit(1)
    frames = w.readframes(w.getnframes())
print('frames', len(frames))
alaw = bytes(int('{:08b}'.format(b)[::-1], 2) for b in line)
linear = audioop.alaw2lin(alaw, 2)
expected = [((int.from_bytes(linear[i:i + 2], 'little', signed=True) >> 8) + 128) & 0xFF
            for i in range(0, len(linear), 2)]
if len(frames) != len(expected):
    print('length', len(frames), len(expected))
    sys.exit(1)
bad = [i for i, (a, b) in enumerate(zip(frames, expected)) if abs(a - b) > 1]
if bad:
    print('sample', bad[0], frames[bad[0]], expected[bad[0]])
    sys.exit(1)
