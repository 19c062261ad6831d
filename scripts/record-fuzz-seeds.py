#!/usr/bin/env python3
"""Records real link traffic of end-to-end tests as seed corpora of the fuzz targets.

Runs each given end-to-end test program (with an optional gtest filter) under strace, takes the
bytes the host library wrote to and read from DIR/link.sock, cuts them into the frames that check
out (1024 bytes, size at most 1019, CRC-16 right) and writes, named after their content:
  host -> co-processor: the frame (intercom_frame_fuzz), the channel and payload
  (intercom_channel_fuzz), channel 1 and 3 payloads (wifi_request_fuzz,
  status_lights_command_fuzz);
  co-processor -> host: the frame (host_frame_fuzz), channel 0 and 1 payloads (host_messages_fuzz).
At most --per-kind files per kind and test, distinct payloads only.

usage: scripts/record-fuzz-seeds.py BUILD_DIR TEST[:FILTER] ...
"""
import hashlib
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def crc16(data):
    crc = 0
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x0007) if crc & 0x8000 else crc << 1
            crc &= 0xFFFF
    return crc


def frames(stream):
    i = 0
    while i + 1024 <= len(stream):
        frame = stream[i:i + 1024]
        size = frame[1] | (frame[2] << 8)
        if frame[0] < 16 and size <= 1019 and \
                crc16(frame[:3 + size]) == (frame[1022] | (frame[1023] << 8)):
            yield frame
            i += 1024
        else:
            i += 1


def streams(trace):
    """The bytes the host side wrote to and read from its link.sock connections, in order.

    The trace is taken with -yy: every descriptor carries its socket's inode, so the host's end of
    each connection (the socket that connected to link.sock) is told apart from the simulator's
    end, which is traced too (-f)."""
    host_sockets = set()
    sent, received = bytearray(), bytearray()
    calls = 'write|read|sendto|recvfrom|send|recv'
    connect = re.compile(r'^(\d+) +connect\(\d+<UNIX-STREAM:\[(\d+)\]>, '
                         r'\{sa_family=AF_UNIX, sun_path="((?:\\x[0-9a-f]{2})*)"')
    io = re.compile(r'^(\d+) +(' + calls + r')\(\d+<UNIX-STREAM:\[(\d+)[^\]]*\]>, '
                    r'"((?:\\x[0-9a-f]{2})*)".*= (\d+)$')
    # A call that blocks is split over two lines: "read(5<...>,  <unfinished ...>" and
    # "<... read resumed>"...", 1024) = 1024".
    unfinished = re.compile(r'^(\d+) +(' + calls + r')\(\d+<UNIX-STREAM:\[(\d+)[^\]]*\]>, +<unfinished')
    resumed = re.compile(r'^(\d+) +<\.\.\. (' + calls + r') resumed>"((?:\\x[0-9a-f]{2})*)".*= (\d+)$')
    pending = {}

    def unhex(text):
        return bytes(int(h, 16) for h in text.split('\\x')[1:])

    for line in trace:
        line = line.rstrip('\n')
        m = connect.match(line)
        if m:
            if unhex(m.group(3)).endswith(b'/link.sock'):
                host_sockets.add(m.group(2))
            continue
        m = unfinished.match(line)
        if m:
            pending[(m.group(1), m.group(2))] = m.group(3)
            continue
        m = resumed.match(line)
        if m:
            inode = pending.pop((m.group(1), m.group(2)), None)
            if inode is None:
                continue
            call, data, count = m.group(2), m.group(3), m.group(4)
        else:
            m = io.match(line)
            if not m:
                continue
            _, call, inode, data, count = m.groups()
        if inode not in host_sockets:
            continue
        raw = unhex(data)[:int(count)]
        (sent if call in ('write', 'sendto', 'send') else received).extend(raw)
    return bytes(sent), bytes(received)


def save(directory, data, kept, per_kind):
    kept.setdefault(directory, set())
    digest = hashlib.sha1(data).hexdigest()
    if digest in kept[directory] or len(kept[directory]) >= per_kind:
        return
    kept[directory].add(digest)
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, 'recorded-' + digest[:16]), 'wb') as out:
        out.write(data)


def main():
    args = sys.argv[1:]
    per_kind = 12
    if len(args) < 2:
        print(__doc__)
        return 2
    build, tests = args[0], args[1:]
    intercom = os.path.join(ROOT, 'applications/services/intercom/corpus')
    host_corpus = os.path.join(ROOT, 'host/link/fuzz/corpus')
    for test in tests:
        program, _, flt = test.partition(':')
        with tempfile.NamedTemporaryFile('r', suffix='.trace') as trace:
            command = ['strace', '-f', '-qq', '-yy', '-xx', '-s', '70000', '-e',
                       'trace=connect,write,read,sendto,recvfrom,send,recv', '-o', trace.name,
                       os.path.join(build, 'host/tests', program)]
            if flt:
                command.append('--gtest_filter=' + flt)
            subprocess.run(command, check=False, stdout=subprocess.DEVNULL)
            sent, received = streams(trace)
        kept = {}
        for frame in frames(sent):
            payload = frame[3:3 + (frame[1] | (frame[2] << 8))]
            save(os.path.join(intercom, 'frame'), bytes([0]) + frame, kept, per_kind)
            save(os.path.join(intercom, 'channel'), bytes([frame[0]]) + payload, kept, per_kind)
            if frame[0] == 1:
                save(os.path.join(ROOT, 'applications/services/wifi/corpus'), payload, kept,
                     per_kind)
            if frame[0] == 3:
                save(os.path.join(ROOT, 'applications/services/status_lights/corpus'), payload,
                     kept, per_kind)
        for frame in frames(received):
            payload = frame[3:3 + (frame[1] | (frame[2] << 8))]
            save(os.path.join(host_corpus, 'frame'), bytes([0]) + frame, kept, per_kind)
            if frame[0] in (0, 1):
                save(os.path.join(host_corpus, 'messages'), bytes([1 - frame[0]]) + payload, kept,
                     per_kind)
        print(f'{program}: {len(sent)} bytes sent, {len(received)} received')
    return 0


if __name__ == '__main__':
    sys.exit(main())
