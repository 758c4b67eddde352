#!/usr/bin/env python3
"""A scripted metadata peer on 127.0.0.1 for the magnet tests: it answers a handshake in magnet
form (peer id "-UT3550-...", the extension bit in reserved byte 5), sends an extension handshake
offering the metadata of a torrent of its own and answers the box's metadata requests, well or in
one of the faulty ways below. Written from the wire layouts of BitTorrent's extension protocol
and its metadata exchange, not from the box's code.

Usage: bt_metadata_peer.py LIFETIME MODE LOG [TORRENT]
With TORRENT it offers that torrent's info dictionary, else one of its own.
MODE:
  good          every requested piece as it is
  wrong_hash    the metadata with one byte changed (so it hashes wrong), sizes right
  wrong_size    piece 0 one byte short
  size_zero     announces metadata_size 0
  size_huge     announces metadata_size 10 MiB + 1
  past_bitmap   answers with a piece number one past the last piece
It prints "port=N hash=HEX size=S" (the info dictionary's SHA-1 and byte count) once it listens.
LOG gets one line per event: "conn", "hs", "req <piece>", "sent <piece>", "closed". Ends when
its standard input closes or LIFETIME seconds have passed.
"""

import hashlib
import re
import socket
import struct
import sys
import threading

PIECE = 16384
MY_UT_METADATA = 2
PEER_ID = b'-UT3550-metadatapeer'


def bencode(value):
    if isinstance(value, int):
        return b'i%de' % value
    if isinstance(value, bytes):
        return b'%d:%s' % (len(value), value)
    if isinstance(value, dict):
        return b'd' + b''.join(bencode(k) + bencode(value[k]) for k in sorted(value)) + b'e'
    raise TypeError(value)


# A single-file torrent of 1,000 pieces: its info dictionary is just over 20,000 bytes, two
# metadata pieces.
def info_dictionary():
    pieces = b''.join(hashlib.sha1(b'piece %d' % i).digest() for i in range(1000))
    return bencode({b'length': 1000 * PIECE, b'name': b'scripted.bin', b'piece length': PIECE, b'pieces': pieces})


def value_end(data, at):
    """Where the bencoded value starting at `at` ends."""
    c = data[at:at + 1]
    if c == b'i':
        return data.index(b'e', at) + 1
    if c in (b'l', b'd'):
        at += 1
        while data[at:at + 1] != b'e':
            at = value_end(data, at)
        return at + 1
    colon = data.index(b':', at)
    return colon + 1 + int(data[at:colon])


def info_of(torrent):
    data = open(torrent, 'rb').read()
    at = 1
    while data[at:at + 1] != b'e':
        key_end = value_end(data, at)
        end = value_end(data, key_end)
        if data[at:key_end] == b'4:info':
            return data[key_end:end]
        at = end
    raise ValueError('no info')


def read_exact(sock, n):
    data = b''
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def extended(ext_id, payload):
    return struct.pack('>IBB', len(payload) + 2, 20, ext_id) + payload


def serve(sock, mode, info, log):
    def note(line):
        with LOCK:
            log.write(line + '\n')
            log.flush()
    note('conn')
    try:
        shake = read_exact(sock, 68)
        info_hash = shake[28:48]
        reserved = bytes([0, 0, 0, 0, 0, 0x10, 0, 0])
        sock.sendall(bytes([19]) + b'BitTorrent protocol' + reserved + info_hash + PEER_ID)
        note('hs')
        size = {'size_zero': 0, 'size_huge': 10 * 1024 * 1024 + 1}.get(mode, len(info))
        sock.sendall(extended(0, bencode({b'm': {b'ut_metadata': MY_UT_METADATA}, b'metadata_size': size})))
        data = info if mode != 'wrong_hash' else info[:100] + bytes([info[100] ^ 1]) + info[101:]
        count = (len(info) + PIECE - 1) // PIECE
        their_id = None
        while True:
            (length,) = struct.unpack('>I', read_exact(sock, 4))
            body = read_exact(sock, length) if length else b''
            if len(body) >= 2 and body[0] == 20 and body[1] == 0:
                # The box's extension handshake: the id its metadata messages must carry.
                found = re.search(rb'11:ut_metadatai(\d+)e', body)
                if found:
                    their_id = int(found.group(1))
                continue
            if len(body) < 2 or body[0] != 20 or body[1] != MY_UT_METADATA:
                continue
            text = body[2:]
            at = text.find(b'piece')
            piece = int(text[at + 6:text.index(b'e', at + 6)])
            note('req %d' % piece)
            raw = data[piece * PIECE:(piece + 1) * PIECE]
            number = piece
            if mode == 'wrong_size' and piece == 0:
                raw = raw[:-1]
            if mode == 'past_bitmap':
                number = count
            head = bencode({b'msg_type': 1, b'piece': number, b'total_size': len(info)})
            sock.sendall(extended(their_id if their_id is not None else MY_UT_METADATA, head + raw))
            note('sent %d' % number)
    except (EOFError, OSError, ValueError):
        pass
    note('closed')
    sock.close()


LOCK = threading.Lock()


def main():
    lifetime, mode, log_path = float(sys.argv[1]), sys.argv[2], sys.argv[3]
    info = info_of(sys.argv[4]) if len(sys.argv) > 4 else info_dictionary()
    log = open(log_path, 'a')
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(('127.0.0.1', 0))
    listener.listen(8)
    print('port=%d hash=%s size=%d' % (listener.getsockname()[1], hashlib.sha1(info).hexdigest(), len(info)),
          flush=True)

    def accept():
        while True:
            sock, _ = listener.accept()
            threading.Thread(target=serve, args=(sock, mode, info, log), daemon=True).start()
    threading.Thread(target=accept, daemon=True).start()
    ender = threading.Thread(target=sys.stdin.read, daemon=True)
    ender.start()
    ender.join(lifetime)


main()
