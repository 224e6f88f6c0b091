#!/usr/bin/env python3
"""Splits an archive with the built tool and reads every output back with Python's own WAV reader,
checking channels, sample width, rate and frame count against what each record holds."""
import struct
import subprocess
import sys
import tempfile
import unittest
import wave
from pathlib import Path

TOOL, ARCHIVE = str(Path(sys.argv[1]).resolve()), sys.argv[2]


def extended_whole(field):
    exponent = ((field[0] & 0x7F) << 8 | field[1]) - 16383
    mantissa = int.from_bytes(field[2:10], "big")
    whole = mantissa >> (63 - exponent) if exponent >= 0 else 0
    return -whole if field[0] & 0x80 else whole


def records(data):
    """Each record's expected WAV format: channels, width in bytes, rate, frames."""
    offset = 0
    while offset < len(data):
        assert data[offset:offset + 4] == b"FORM" and data[offset + 8:offset + 12] == b"AIFF"
        (form_size,) = struct.unpack(">i", data[offset + 4:offset + 8])
        at = offset + 12
        while True:
            chunk_id = data[at:at + 4]
            (size,) = struct.unpack(">i", data[at + 4:at + 8])
            body = data[at + 8:at + 8 + size]
            if chunk_id == b"COMM":
                channels, frames, bits = struct.unpack(">hIh", body[:8])
                rate = extended_whole(body[8:18])
            elif chunk_id == b"SSND":
                width = (bits + 7) // 8
                yield channels, width, rate, (size - 8) // (channels * width)
                break
            elif chunk_id == b"APCM":
                yield 1, 2, rate, (size - 8) // 2324 * 4032
                break
            at += 8 + size
        offset = (offset + form_size + 8 + 2047) // 2048 * 2048


class DemoOutputsReadBack(unittest.TestCase):
    def test_every_output(self):
        expected = list(records(Path(ARCHIVE).read_bytes()))
        self.assertGreaterEqual(len(expected), 5)
        with tempfile.TemporaryDirectory() as folder:
            subprocess.run([TOOL, str(Path(ARCHIVE).resolve()), "demo"], cwd=folder, check=True,
                           stdout=subprocess.DEVNULL)
            outputs = sorted(Path(folder).glob("demo*.wav"))
            self.assertEqual(len(outputs), len(expected))
            for path, (channels, width, rate, frames) in zip(outputs, expected):
                with self.subTest(path.name), wave.open(str(path), "rb") as w:
                    self.assertEqual(w.getnchannels(), channels)
                    self.assertEqual(w.getsampwidth(), width)
                    self.assertEqual(w.getframerate(), rate)
                    self.assertEqual(w.getnframes(), frames)
                    self.assertEqual(len(w.readframes(frames)), frames * channels * width)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
