#!/usr/bin/env python3
"""eMule reliable-UDP packets (first byte 0xF1), written from the published layouts and independent
of the C++ code: u8 0xF1, u32 little-endian length of opcode and body, u8 opcode, body. Integers
are little-endian but for the peer port of the rendezvous server's SYNC2 answer (big-endian);
IPv4 addresses are four bytes in network order. Tests make what a peer or the rendezvous server
sends with it and read what the box sends; the rendezvous and peer stand-ins build on it.
"""

import socket
import struct

PROTOCOL = 0xF1
SYN, PING, NAT_REGISTER, NAT_FAILED, NAT_REPING, NAT_SYNC2, DATA, ACK = (
    0xE1, 0xE2, 0xE4, 0xE5, 0xE8, 0xE9, 0xEA, 0xEB)
SEGMENT_SIZE = 1286


def packet(opcode, body=b''):
    return bytes([PROTOCOL]) + struct.pack('<I', 1 + len(body)) + bytes([opcode]) + body


def ping(user_hash, conn_id, opcode=PING):
    return packet(opcode, user_hash + struct.pack('<I', conn_id))


def keep_alive():
    return packet(PING)


def register(user_hash):
    return packet(NAT_REGISTER, user_hash)


def register_answer(port=None):
    return packet(NAT_REGISTER, b'' if port is None else struct.pack('<H', port))


def nat_failed(code, wanted_hash):
    return packet(NAT_FAILED, bytes([code]) + wanted_hash)


def sync2(own_hash, conn_id, wanted_hash):
    return packet(NAT_SYNC2, own_hash + struct.pack('<I', conn_id) + wanted_hash)


def sync2_answer(ip, port, peer_hash):
    return packet(NAT_SYNC2, socket.inet_aton(ip) + struct.pack('>H', port) + peer_hash + b'\0' * 4)


def data(conn_id, segment, payload):
    return packet(DATA, struct.pack('<II', conn_id, segment) + payload)


def ack(conn_id, segment, window):
    return packet(ACK, struct.pack('<III', conn_id, segment, window))


def decode(buf):
    """The fields of a packet the box sends, as a dict; ValueError when it is not one."""
    if len(buf) < 6 or buf[0] != PROTOCOL or struct.unpack('<I', buf[1:5])[0] != len(buf) - 5:
        raise ValueError('not a reliable-UDP packet')
    op, body = buf[5], buf[6:]
    if op in (PING, NAT_REPING) and len(body) == 20:
        return {'op': op, 'hash': body[:16].hex(), 'conn': struct.unpack('<I', body[16:])[0]}
    if op == PING and not body:
        return {'op': op, 'keep_alive': True}
    if op == NAT_REGISTER and len(body) == 16:
        return {'op': op, 'hash': body.hex()}
    if op == NAT_SYNC2 and len(body) == 36:
        return {'op': op, 'hash': body[:16].hex(), 'conn': struct.unpack('<I', body[16:20])[0],
                'wanted': body[20:].hex()}
    if op == DATA and 8 <= len(body) <= 8 + SEGMENT_SIZE:
        conn, seg = struct.unpack('<II', body[:8])
        return {'op': op, 'conn': conn, 'seg': seg, 'payload': body[8:].hex()}
    if op == ACK and len(body) == 12:
        conn, seg, window = struct.unpack('<III', body)
        return {'op': op, 'conn': conn, 'seg': seg, 'window': window}
    raise ValueError('unknown packet')
