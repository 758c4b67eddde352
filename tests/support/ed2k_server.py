#!/usr/bin/env python3
"""A stand-in eD2k server, written from the published server protocol's byte layouts (the packets
an eMule client and its server exchange, the "server.met" file and the server-link obfuscation),
independent of the C++ code. The box's tests and real clients (amuled) log in to it; it hands out
client ids, keeps the files its clients offer and answers source queries over TCP and UDP.

TCP packets: u8 protocol (0xE3, 0xD4 packed with zlib), u32 length of opcode and body, opcode,
body. UDP datagrams (at the TCP port + 4): 0xE3, opcode, body. Integers little-endian, IPv4
addresses as their four bytes in network order, client ids as u32 (a high id is the address).

Usage: ed2k_server.py --lifetime S [--ip ADDRESS] [--port P] [--obfuscation] [--name TEXT]
It prints "port=P udp=P+4 control=C" once it listens (ADDRESS, default 127.0.0.1; the control
port on 127.0.0.1) and ends when its standard input closes or S seconds have passed.

Control: one JSON object per line, one JSON line back ({"ok": true, ...}).
  {"op": "mode", ...}   switches, kept until changed:
     close_logins  close each connection once its login arrived, answering nothing
     silent        answer nothing at all (the connection stays open)
     low_id        give low ids (1, 2, ...) instead of the connection's address
     after_login   [hex, ...] raw bytes sent after the login's answers (on an obfuscated link
                   enciphered like the rest)
     server_list   send 0x41 (ident) and 0x32 (server list) after the login's answers (true)
     id_change     number of bytes of the 0x40 body: 4 (id), 8 (+ TCP flags) or 16 (+ two words,
                   the last the aux port) (16)
     tcp_flags     the TCP flags word of 0x40 (0x0119, plus 0x400 with --obfuscation)
     aux_port      the low half of the last word of a 16-byte 0x40 (4662)
     key_padding   the padding length P of the key answer (null: random 0-15)
     bad_magic     the key answer carries a wrong magic
  {"op": "add_source", "hash": HEX, "id": N, "port": N, "crypt": N, "user_hash": HEX}
                        a source of the file besides the offers (crypt and user_hash for 0x44)
  {"op": "send", "conn": N, "hex": HEX, "fill": N}
                        raw bytes to a connection (enciphered when it is), then fill zero bytes
  {"op": "drop", "conn": N}                closes a connection
  {"op": "log"}         -> {"log": [RECORD, ...]}
  {"op": "wait", "event": E, "count": N, "timeout": S}  -> ok once N records of E exist
  {"op": "clear"}       empties the log
RECORD: {"event": ..., fields}:
  connect   conn, ip, port
  handshake conn, marker, padding, g_a, b, g_b, secret, send_key (server to client), recv_key,
            answer_length (of the client's enciphered answer), magic (hex as received), method
  login     conn, hash, client_id, port, tags [[name hex, type, value]], flags, given_id
  packet    conn, protocol, opcode, body (hex; packed bodies inflated)
  offer     conn, files [{hash, id, port}]
  sources   conn, opcode, hash, size, size_bytes (4 or 12), answered (count)
  sent      conn, bytes (what went out after the handshake, counted before enciphering)
  callback  conn, low_id, to_conn (null when no such client)
  udp       ip, port, opcode, body
  close     conn
"""

import argparse
import hashlib
import json
import os
import secrets
import socket
import struct
import sys
import threading
import time
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import emule_codec as codec  # noqa: E402

EDONKEY, PACKED = 0xE3, 0xD4

# Client to server.
OP_LOGIN, OP_GET_SERVER_LIST, OP_OFFER_FILES = 0x01, 0x14, 0x15
OP_GET_SOURCES, OP_GET_SOURCES_OBFU, OP_CALLBACK_REQUEST = 0x19, 0x23, 0x1C
# Server to client.
OP_SERVER_LIST, OP_SERVER_STATUS, OP_CALLBACK_REQUESTED = 0x32, 0x34, 0x35
OP_CALLBACK_FAILED, OP_SERVER_MESSAGE, OP_ID_CHANGE = 0x36, 0x38, 0x40
OP_SERVER_IDENT, OP_FOUND_SOURCES, OP_FOUND_SOURCES_OBFU = 0x41, 0x42, 0x44
# UDP.
OP_UDP_GET_SOURCES2, OP_UDP_STATUS_REQUEST, OP_UDP_STATUS = 0x94, 0x96, 0x97
OP_UDP_GET_SOURCES, OP_UDP_FOUND_SOURCES = 0x9A, 0x9B

LOW_ID_LIMIT = 0x1000000
COMPLETE_FILE_ID, COMPLETE_FILE_PORT = 0xFBFBFBFB, 0xFBFB

# server.met
MET_VERSIONS = (0x0E, 0xE0)
TAG_SERVER_NAME, TAG_SERVER_UDP_FLAGS = 0x01, 0x92

# The obfuscation's Diffie-Hellman group: the 768-bit prime (generator 2) both ends hold.
DH768_P = int(
    'FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A0879'
    '8E3404DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A63A3620'
    'FFFFFFFFFFFFFFFF', 16)
DH_GENERATOR = 2
DH_BYTES = 96
OBFUSCATION_MAGIC = 0x835E6FC4
KEY_SALT_CLIENT, KEY_SALT_SERVER = 34, 203  # the client sends with the first
RC4_DROPPED = 1024


# ---- bytes ----

def packet(opcode, body=b'', protocol=EDONKEY):
    return bytes([protocol]) + struct.pack('<I', 1 + len(body)) + bytes([opcode]) + body


def packed(opcode, body):
    """A packet with a zlib-packed body (protocol 0xD4)."""
    return packet(opcode, zlib.compress(body), PACKED)


def ip_bytes(dotted):
    return socket.inet_aton(dotted)


def ip_id(dotted):
    """The client id of a high-id client at that address: its four bytes read as a u32."""
    return struct.unpack('<I', ip_bytes(dotted))[0]


def id_dotted(client_id):
    return socket.inet_ntoa(struct.pack('<I', client_id))


def source_records(sources, obfuscated):
    out = b''
    for s in sources:
        out += struct.pack('<IH', s['id'], s['port'])
        if obfuscated:
            crypt = s.get('crypt', 0)
            out += bytes([crypt])
            if crypt & 0x80:
                out += bytes.fromhex(s.get('user_hash', '00' * 16))
    return out


def found_sources(file_hash, sources, obfuscated=False):
    """0x42 (0x44 with crypt options and user hashes) for at most 255 sources."""
    sources = sources[:255]
    opcode = OP_FOUND_SOURCES_OBFU if obfuscated else OP_FOUND_SOURCES
    return packet(opcode, file_hash + bytes([len(sources)]) + source_records(sources, obfuscated))


def udp_found_sources(file_hash, sources):
    sources = sources[:255]
    return bytes([EDONKEY, OP_UDP_FOUND_SOURCES]) + file_hash + bytes([len(sources)]) + source_records(sources, False)


def read_size(body, pos):
    """A file size as the source queries write it: u32, or u32 0 then u64. (size, position, bytes)."""
    raw, pos = codec.take(body, pos, 4)
    size = struct.unpack('<I', raw)[0]
    if size != 0:
        return size, pos, 4
    raw, pos = codec.take(body, pos, 8)
    return struct.unpack('<Q', raw)[0], pos, 12


def server_met(servers, version=0x0E):
    """servers: [(dotted address, port, [(name bytes, type, value), ...])]."""
    out = bytes([version]) + struct.pack('<I', len(servers))
    for address, port, tags in servers:
        out += ip_bytes(address) + struct.pack('<H', port) + codec.encode_tag_list(tags)
    return out


def read_server_met(data):
    """[{"ip", "port", "name", "udp_flags", "tags"}] of a server.met; ValueError for another
    version. A record cut short ends the list."""
    if not data or data[0] not in MET_VERSIONS:
        raise ValueError('version')
    raw, pos = codec.take(data, 1, 4)
    servers = []
    for _ in range(struct.unpack('<I', raw)[0]):
        try:
            raw, pos = codec.take(data, pos, 6)
            tags, pos = codec.decode_tag_list(data, pos)
        except codec.Short:
            break
        record = {'ip': socket.inet_ntoa(raw[:4]), 'port': struct.unpack('<H', raw[4:6])[0], 'name': '',
                  'udp_flags': 0, 'tags': [[n.hex(), t, v.hex() if isinstance(v, bytes) else v] for n, t, v in tags]}
        # A name given twice: the first counts.
        for name, tag_type, value in reversed(tags):
            if name == bytes([TAG_SERVER_NAME]) and tag_type == codec.STRING:
                record['name'] = value.decode('utf-8', 'replace')
            if name == bytes([TAG_SERVER_UDP_FLAGS]) and tag_type == codec.U32:
                record['udp_flags'] = value
        servers.append(record)
    return servers


# ---- obfuscation ----

class Rc4:
    """RC4 with the first 1024 keystream bytes thrown away."""

    def __init__(self, key):
        s = list(range(256))
        j = 0
        for i in range(256):
            j = (j + s[i] + key[i % len(key)]) & 0xFF
            s[i], s[j] = s[j], s[i]
        self.s, self.i, self.j = s, 0, 0
        self.crypt(bytes(RC4_DROPPED))

    def crypt(self, data):
        s, i, j = self.s, self.i, self.j
        out = bytearray(len(data))
        for k, byte in enumerate(data):
            i = (i + 1) & 0xFF
            j = (j + s[i]) & 0xFF
            s[i], s[j] = s[j], s[i]
            out[k] = byte ^ s[(s[i] + s[j]) & 0xFF]
        self.i, self.j = i, j
        return bytes(out)

    def state(self):
        """The 258 bytes: the table, then i and j."""
        return bytes(self.s) + bytes([self.i, self.j])


def obfuscation_keys(secret):
    """(client-to-server key, server-to-client key) from the 96-byte shared secret."""
    return (hashlib.md5(secret + bytes([KEY_SALT_CLIENT])).digest(),
            hashlib.md5(secret + bytes([KEY_SALT_SERVER])).digest())


def dh_bytes(number):
    return number.to_bytes(DH_BYTES, 'big')


def rc4_state_after(key, count):
    """The state of an RC4 stream of that key after count bytes (for comparing with the box's)."""
    stream = Rc4(key)
    stream.crypt(bytes(count))
    return stream.state()


# ---- the server ----

class Log:
    def __init__(self):
        self.records = []
        self.cond = threading.Condition()

    def add(self, event, **fields):
        fields['event'] = event
        with self.cond:
            self.records.append(fields)
            self.cond.notify_all()

    def wait(self, event, count, timeout):
        end = time.time() + timeout
        with self.cond:
            while sum(1 for r in self.records if r['event'] == event) < count:
                left = end - time.time()
                if left <= 0:
                    return False
                self.cond.wait(left)
            return True


class Closed(Exception):
    pass


class Connection:
    def __init__(self, server, sock, address, number):
        self.server, self.sock, self.address, self.number = server, sock, address, number
        self.send_stream = self.recv_stream = None
        self.given_id = None
        self.login_port = 0
        self.write_lock = threading.Lock()

    def read(self, n):
        data = b''
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise Closed()
            data += chunk
        return self.recv_stream.crypt(data) if self.recv_stream else data

    def read_plain(self, n):
        stream, self.recv_stream = self.recv_stream, None
        try:
            return self.read(n)
        finally:
            self.recv_stream = stream

    def write(self, data):
        with self.write_lock:
            plain = len(data)
            if self.send_stream:
                data = self.send_stream.crypt(data)
            self.sock.sendall(data)
        self.server.log.add('sent', conn=self.number, bytes=plain)

    def handshake(self, marker):
        """The server side of the obfuscation: the client's key message (marker, g^a, u8 n, n
        padding bytes, all plain), our key answer, the client's enciphered answer."""
        mode = self.server.mode
        g_a = int.from_bytes(self.read_plain(DH_BYTES), 'big')
        padding = self.read_plain(1)[0]
        self.read_plain(padding)
        b = secrets.randbits(128) | 1
        g_b = pow(DH_GENERATOR, b, DH768_P)
        secret = dh_bytes(pow(g_a, b, DH768_P))
        client_key, server_key = obfuscation_keys(secret)
        self.recv_stream, self.send_stream = Rc4(client_key), Rc4(server_key)
        p = mode.get('key_padding')
        if p is None:
            p = secrets.randbelow(16)
        magic = OBFUSCATION_MAGIC ^ 0x01010101 if mode.get('bad_magic') else OBFUSCATION_MAGIC
        self.sock.sendall(dh_bytes(g_b) + self.send_stream.crypt(struct.pack('<IBBB', magic, 0, 0, p) +
                                                                   secrets.token_bytes(p)))
        head = self.read(6)
        answer_padding = self.read(head[5])
        self.server.log.add('handshake', conn=self.number, marker=marker, padding=padding,
                            g_a=dh_bytes(g_a).hex(), b=hex(b), g_b=dh_bytes(g_b).hex(), secret=secret.hex(),
                            send_key=server_key.hex(), recv_key=client_key.hex(),
                            answer_length=6 + len(answer_padding), magic=head[:4].hex(), method=head[4],
                            key_padding=p)
        if struct.unpack('<I', head[:4])[0] != OBFUSCATION_MAGIC:
            raise Closed()

    def read_packet(self, first=None):
        head = (bytes([first]) if first is not None else self.read(1)) + self.read(4)
        length = struct.unpack('<I', head[1:5])[0]
        if head[0] not in (EDONKEY, PACKED) or length == 0 or length > 4 << 20:
            raise Closed()
        whole = self.read(length)
        body = whole[1:]
        if head[0] == PACKED:
            body = zlib.decompress(body)
        return head[0], whole[0], body

    def serve(self):
        self.server.log.add('connect', conn=self.number, ip=self.address[0], port=self.address[1])
        try:
            first = self.read(1)[0]
            if first != EDONKEY and first != PACKED:
                if not self.server.obfuscation:
                    raise Closed()
                self.handshake(first)
                first = None
            while True:
                protocol, opcode, body = self.read_packet(first)
                first = None
                self.server.log.add('packet', conn=self.number, protocol=protocol, opcode=opcode, body=body.hex())
                if not self.handle(opcode, body):
                    break
        except (Closed, OSError, ValueError, codec.Short, zlib.error):
            pass
        finally:
            self.server.forget(self)
            try:
                self.sock.close()
            except OSError:
                pass
            self.server.log.add('close', conn=self.number)

    def handle(self, opcode, body):
        """False to close the connection."""
        mode = self.server.mode
        if opcode == OP_LOGIN:
            return self.login(body)
        if mode.get('silent'):
            return True
        if opcode == OP_OFFER_FILES:
            self.offer(body)
        elif opcode in (OP_GET_SOURCES, OP_GET_SOURCES_OBFU):
            self.get_sources(opcode, body)
        elif opcode == OP_CALLBACK_REQUEST:
            self.callback(body)
        elif opcode == OP_GET_SERVER_LIST:
            self.write(self.server.server_list())
        return True

    def login(self, body):
        mode = self.server.mode
        user_hash, pos = codec.take(body, 0, 16)
        raw, pos = codec.take(body, pos, 6)
        client_id, port = struct.unpack('<IH', raw)
        tags, pos = decode_any_tag_list(body, pos)
        flags = next((v for n, t, v in tags if n == b'\x20' and t == codec.U32), None)
        self.login_port = port
        if mode.get('close_logins'):
            self.server.log.add('login', conn=self.number, hash=user_hash.hex(), client_id=client_id, port=port,
                                tags=tag_list_json(tags), flags=flags, given_id=None)
            return False
        self.given_id = self.server.new_low_id() if mode.get('low_id') else ip_id(self.address[0])
        self.server.log.add('login', conn=self.number, hash=user_hash.hex(), client_id=client_id, port=port,
                            tags=tag_list_json(tags), flags=flags, given_id=self.given_id)
        if mode.get('silent'):
            return True
        text = ('server version 17.15 (stand-in)').encode()
        out = packet(OP_SERVER_MESSAGE, struct.pack('<H', len(text)) + text)
        tcp_flags = mode.get('tcp_flags', 0x0119 | (0x400 if self.server.obfuscation else 0))
        id_body = struct.pack('<IIII', self.given_id, tcp_flags, 0, mode.get('aux_port', 4662))
        out += packet(OP_ID_CHANGE, id_body[:mode.get('id_change', 16)])
        out += packet(OP_SERVER_STATUS, struct.pack('<II', self.server.user_count(), self.server.file_count()))
        if mode.get('server_list', True):
            out += self.server.ident() + self.server.server_list()
        for extra in mode.get('after_login', []):
            out += bytes.fromhex(extra)
        self.write(out)
        return True

    def offer(self, body):
        raw, pos = codec.take(body, 0, 4)
        files = []
        for _ in range(struct.unpack('<I', raw)[0]):
            file_hash, pos = codec.take(body, pos, 16)
            raw, pos = codec.take(body, pos, 6)
            offered_id, offered_port = struct.unpack('<IH', raw)
            _, pos = decode_any_tag_list(body, pos)
            files.append({'hash': file_hash.hex(), 'id': offered_id, 'port': offered_port})
        # Whatever the offer says (0xFBFBFBFB and 0xFBFB for complete files), the source is the
        # connection's client id at the port of its login.
        self.server.offer(self, [f['hash'] for f in files])
        self.server.log.add('offer', conn=self.number, files=files)

    def get_sources(self, opcode, body):
        file_hash, pos = codec.take(body, 0, 16)
        size, pos, size_bytes = read_size(body, pos)
        sources = [s for s in self.server.sources_of(file_hash) if s['id'] != self.given_id]
        if sources:
            self.write(found_sources(file_hash, sources, opcode == OP_GET_SOURCES_OBFU))
        self.server.log.add('sources', conn=self.number, opcode=opcode, hash=file_hash.hex(), size=size,
                            size_bytes=size_bytes, answered=len(sources[:255]))

    def callback(self, body):
        raw, _ = codec.take(body, 0, 4)
        low_id = struct.unpack('<I', raw)[0]
        target = self.server.client_of(low_id)
        self.server.log.add('callback', conn=self.number, low_id=low_id,
                            to_conn=target.number if target else None)
        if target is None:
            self.write(packet(OP_CALLBACK_FAILED))
            return
        target.write(packet(OP_CALLBACK_REQUESTED, ip_bytes(self.address[0]) + struct.pack('<H', self.login_port)))


def decode_any_tag(buf, pos):
    """A tag in either form clients write: the long one (type, u16 name length, name) or the
    compact one (type with bit 0x80, a one-byte name). (name, type, value) and the position."""
    if buf[pos:pos + 1] and buf[pos] & 0x80:
        raw, pos = codec.take(buf, pos, 2)
        rewritten = bytes([raw[0] & 0x7F]) + struct.pack('<H', 1) + raw[1:2]
        rest = buf[pos:]
        tag, used = codec.decode_tag(rewritten + rest, 0)
        return tag, pos + used - len(rewritten)
    return codec.decode_tag(buf, pos)


def decode_any_tag_list(buf, pos=0):
    raw, pos = codec.take(buf, pos, 4)
    tags = []
    for _ in range(struct.unpack('<I', raw)[0]):
        tag, pos = decode_any_tag(buf, pos)
        tags.append(tag)
    return tags, pos


def tag_list_json(tags):
    return [[n.hex(), t, v.hex() if isinstance(v, bytes) else v] for n, t, v in tags]


class Server:
    def __init__(self, args):
        self.ip, self.name, self.obfuscation = args.ip, args.name, args.obfuscation
        self.mode = {}
        self.log = Log()
        self.lock = threading.Lock()
        self.connections = {}
        self.files = {}  # hash bytes -> [source]
        self.next_conn = 1
        self.next_low_id = 1
        self.tcp, self.udp = self.bind(args.port)
        self.control = socket.create_server(('127.0.0.1', 0))

    def bind(self, port):
        for _ in range(200):
            tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                tcp.bind((self.ip, port))
                chosen = tcp.getsockname()[1]
                if chosen + 4 > 0xFFFF:
                    raise OSError('no room for the UDP port')
                udp.bind((self.ip, chosen + 4))
                tcp.listen(16)
                return tcp, udp
            except OSError:
                tcp.close()
                udp.close()
                if port != 0:
                    raise
        raise OSError('no TCP port with a free UDP port + 4')

    def tcp_port(self):
        return self.tcp.getsockname()[1]

    # shared state
    def forget(self, conn):
        with self.lock:
            self.connections.pop(conn.number, None)
            for sources in self.files.values():
                sources[:] = [s for s in sources if s.get('conn') != conn.number]

    def new_low_id(self):
        with self.lock:
            low_id = self.next_low_id
            self.next_low_id += 1
            return low_id

    def offer(self, conn, hashes):
        with self.lock:
            for h in hashes:
                sources = self.files.setdefault(bytes.fromhex(h), [])
                if not any(s.get('conn') == conn.number for s in sources):
                    sources.append({'id': conn.given_id, 'port': conn.login_port, 'conn': conn.number})

    def sources_of(self, file_hash):
        with self.lock:
            return list(self.files.get(file_hash, []))

    def client_of(self, client_id):
        with self.lock:
            return next((c for c in self.connections.values() if c.given_id == client_id), None)

    def user_count(self):
        with self.lock:
            return len(self.connections)

    def file_count(self):
        with self.lock:
            return len(self.files)

    def ident(self):
        tags = codec.encode_tag_list([(b'\x01', codec.STRING, self.name.encode()),
                                      (b'\x0b', codec.STRING, b'a stand-in')])
        return packet(OP_SERVER_IDENT, bytes(16) + ip_bytes(self.ip) + struct.pack('<H', self.tcp_port()) + tags)

    def server_list(self):
        return packet(OP_SERVER_LIST, bytes([1]) + ip_bytes(self.ip) + struct.pack('<H', self.tcp_port()))

    # threads
    def accept_loop(self):
        while True:
            sock, address = self.tcp.accept()
            with self.lock:
                conn = Connection(self, sock, address, self.next_conn)
                self.connections[conn.number] = conn
                self.next_conn += 1
            threading.Thread(target=conn.serve, daemon=True).start()

    def udp_loop(self):
        while True:
            data, sender = self.udp.recvfrom(65536)
            if len(data) < 2 or data[0] != EDONKEY:
                continue
            opcode, body = data[1], data[2:]
            self.log.add('udp', ip=sender[0], port=sender[1], opcode=opcode, body=body.hex())
            try:
                self.udp_answer(opcode, body, sender)
            except (codec.Short, OSError):
                pass

    def udp_answer(self, opcode, body, sender):
        hashes = []
        if opcode == OP_UDP_GET_SOURCES:
            hashes = [body[i:i + 16] for i in range(0, len(body) - 15, 16)]
        elif opcode == OP_UDP_GET_SOURCES2:
            pos = 0
            while pos < len(body):
                file_hash, pos = codec.take(body, pos, 16)
                _, pos, _ = read_size(body, pos)
                hashes.append(file_hash)
        elif opcode == OP_UDP_STATUS_REQUEST and len(body) >= 4:
            udp_flags = 0x21 | (0x400 if self.obfuscation else 0)
            self.udp.sendto(bytes([EDONKEY, OP_UDP_STATUS]) + body[:4] +
                            struct.pack('<IIIIIII', self.user_count(), self.file_count(), 100, 10000, 10000,
                                        udp_flags, 0), sender)
        for file_hash in hashes:
            sources = [s for s in self.sources_of(file_hash) if s['id'] != ip_id(sender[0])]
            if sources:
                self.udp.sendto(udp_found_sources(file_hash, sources), sender)

    def control_loop(self):
        while True:
            sock, _ = self.control.accept()
            threading.Thread(target=self.control_session, args=(sock,), daemon=True).start()

    def control_session(self, sock):
        reader = sock.makefile('r')
        for line in reader:
            try:
                answer = self.command(json.loads(line))
            except Exception as e:  # noqa: BLE001 - the test sees what went wrong
                answer = {'ok': False, 'error': repr(e)}
            sock.sendall((json.dumps(answer) + '\n').encode())

    def command(self, c):
        op = c.get('op')
        if op == 'mode':
            self.mode.update({k: v for k, v in c.items() if k != 'op'})
            return {'ok': True}
        if op == 'add_source':
            source = {'id': c['id'], 'port': c['port'], 'crypt': c.get('crypt', 0),
                      'user_hash': c.get('user_hash', '00' * 16)}
            with self.lock:
                self.files.setdefault(bytes.fromhex(c['hash']), []).append(source)
            return {'ok': True}
        if op == 'send':
            with self.lock:
                conn = self.connections.get(c['conn'])
            if conn is None:
                return {'ok': False, 'error': 'no such connection'}
            conn.write(bytes.fromhex(c['hex']) + bytes(c.get('fill', 0)))
            return {'ok': True}
        if op == 'drop':
            with self.lock:
                conn = self.connections.get(c['conn'])
            if conn is None:
                return {'ok': False, 'error': 'no such connection'}
            conn.sock.shutdown(socket.SHUT_RDWR)
            return {'ok': True}
        if op == 'log':
            with self.log.cond:
                return {'ok': True, 'log': list(self.log.records)}
        if op == 'wait':
            return {'ok': self.log.wait(c['event'], c.get('count', 1), c.get('timeout', 10))}
        if op == 'clear':
            with self.log.cond:
                self.log.records.clear()
            return {'ok': True}
        return {'ok': False, 'error': 'unknown op'}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--lifetime', type=float, default=60)
    parser.add_argument('--ip', default='127.0.0.1')
    parser.add_argument('--port', type=int, default=0)
    parser.add_argument('--obfuscation', action='store_true')
    parser.add_argument('--name', default='stand-in server')
    args = parser.parse_args()
    server = Server(args)
    for loop in (server.accept_loop, server.udp_loop, server.control_loop):
        threading.Thread(target=loop, daemon=True).start()
    print('port=%d udp=%d control=%d' % (server.tcp_port(), server.tcp_port() + 4, server.control.getsockname()[1]),
          flush=True)
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
    time.sleep(args.lifetime)
    os._exit(0)


if __name__ == '__main__':
    main()
