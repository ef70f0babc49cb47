#!/usr/bin/env bash
# Makes the reference data of the audio tests with tools independent of
# this code: Python's audioop (G.711) and wave module, and sox. Run it
# again only to renew the files; the tests need none of the tools.
set -euo pipefail
cd "$(dirname "$0")"

/usr/bin/python3 -W ignore - <<'PY'
import audioop, struct, wave

# g711_audioop.bin, all little-endian:
#   256 x int16  alaw2lin(code)          256 x int16  ulaw2lin(code)
#   8192 x (2 bytes) lin2alaw(v), lin2alaw(v + 7) for v = i << 3 (13-bit grid, i unsigned)
#   16384 x (2 bytes) lin2ulaw(v), lin2ulaw(v + 3) for v = i << 2 (14-bit grid)
#   256 bytes A-law -> u-law, 256 bytes u-law -> A-law (through linear)
def s16(x):
    return x - 65536 if x >= 32768 else x
out = bytearray()
for c in range(256):
    out += audioop.alaw2lin(bytes([c]), 2)
for c in range(256):
    out += audioop.ulaw2lin(bytes([c]), 2)
for i in range(8192):
    v = s16((i << 3) & 0xFFFF)
    out += audioop.lin2alaw(struct.pack('<hh', v, v + 7), 2)
for i in range(16384):
    v = s16((i << 2) & 0xFFFF)
    out += audioop.lin2ulaw(struct.pack('<hh', v, v + 3), 2)
for c in range(256):
    out += audioop.lin2ulaw(audioop.alaw2lin(bytes([c]), 2), 2)
for c in range(256):
    out += audioop.lin2alaw(audioop.ulaw2lin(bytes([c]), 2), 2)
open('g711_audioop.bin', 'wb').write(out)

# WAV files written by Python's wave module: 8-bit unsigned and 16-bit
# signed, 8000 Hz mono, a short ramp.
for name, width, frames in (('wave_u8.wav', 1, bytes(range(0, 256, 5))),
                            ('wave_s16.wav', 2, struct.pack('<6h', 0, 1000, -1000, 32767, -32768, 8))):
    w = wave.open(name, 'wb')
    w.setnchannels(1)
    w.setsampwidth(width)
    w.setframerate(8000)
    w.writeframes(frames)
    w.close()
PY

# sox: A-law and u-law WAV (an 18-byte fmt chunk and a fact chunk), and a
# 16-bit file at 22050 Hz that the line cannot play.
sox -n -r 8000 -c 1 -e a-law -b 8 sox_alaw.wav synth 0.01 sine 1000
sox -n -r 8000 -c 1 -e u-law -b 8 sox_ulaw.wav synth 0.01 sine 1000
sox -n -r 22050 -c 1 -e signed -b 16 sox_22050.wav synth 0.01 sine 1000
# The raw samples sox puts into the A-law file, for comparison.
sox sox_alaw.wav -t raw -e signed -b 16 -L sox_alaw_s16.raw
