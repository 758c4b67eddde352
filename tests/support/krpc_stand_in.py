#!/usr/bin/env python3
"""KRPC stand-in: a few BitTorrent DHT nodes on 127.0.0.1 that speak KRPC as written in krpc.py
(independently of the C++ code), answer the box's queries from a script, send the box queries and
raw datagrams on command, and log every datagram they get, decoded.

Usage: krpc_stand_in.py --lifetime SECONDS [--nodes N]
Prints "control=PORT node0=PORT node1=PORT ..." once it listens, and ends when its standard input
closes or the lifetime has passed. Node i's id is the SHA-1 of "krpc stand-in node i". Each node
has a twin socket on 127.0.0.2 at the same port, which only sends (answers "from another address").

A node answers ping with {"id"} and announce_peer with {"id"}; every other query takes the next
answer of the node's script for that query name, then the node's default for it (none at first:
no answer). A muted node answers nothing.

Control: one JSON object per line on the control port, one JSON line back ({"ok": true, ...}).
  {"op": "answer", "node": I, "q": NAME, "answers": [ANSWER, ...]}  appended to the script
  {"op": "default", "node": I, "q": NAME, "answer": ANSWER or null}
  {"op": "mute", "node": I, "on": BOOL}
  {"op": "send", "node": I, "to": PORT, "msg": MESSAGE}        a message (JSON form) to 127.0.0.1:PORT
  {"op": "send", "node": I, "to": PORT, "raw": "x:HEX"}        raw bytes
  {"op": "release"}                                            sends the answers held so far
  {"op": "log"}                                                -> {"log": [RECORD, ...]}
  {"op": "wait", "count": N, "timeout": S, FILTER...}          -> {"ok": BOOL, "log": [matching]}
      FILTER keys: node, y, q, t (JSON form), from_port, info_hash (of the query's "a");
      N records matching all of them
  {"op": "ids"}                                                -> {"ids": ["x:HEX", ...]}
  {"op": "clear"}                                              empties log, scripts, held answers

ANSWER (every key optional), the reply to the query it answers:
  silent      true: no answer          hold    true: kept until "release"
  r           the results (JSON form); "id" is the node's id unless given, or left out with no_id
  nodes       entries: a node index (its id, 127.0.0.1, its port) or ["x:ID", "ADDRESS", PORT]
  nodes_raw   "x:HEX" as "nodes"
  values      [["ADDRESS", PORT], ...]: one compact peer string per element
  values_raw  ["x:HEX", ...] the list's strings as they are
  token       the token (JSON form)
  t           "echo" (default), "int" (the query's digits as an integer), or a value (JSON form)
  via         "self" (default), "other_port" (node I+1's socket), "other_ip" (the 127.0.0.2 twin)
  drop        top-level keys left out of the message (["y"]: no "y")
  pad         the datagram is padded to this many bytes with a "v" string in the reply
  cuts        true: instead of the answer, every cut of it (its first 1 .. length-1 bytes)
  raw         "x:HEX": these bytes instead of a reply

RECORD: {"event": "datagram", "node", "from_ip", "from_port", "size", "raw": HEX, "msg": JSON form
or null, "y", "q", "t", "info_hash"} for each datagram a node got.
"""

import argparse
import hashlib
import json
import os
import select
import socket
import socketserver
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import krpc  # noqa: E402

LOCK = threading.Condition()
STATE = {'log': [], 'scripts': {}, 'defaults': {}, 'held': [], 'muted': set()}
NODES = []  # (main socket, twin socket or None, id, port)


def node_id(index):
    return hashlib.sha1(b'krpc stand-in node %d' % index).digest()


def build_reply(index, query_msg, answer):
    """The datagrams an answer makes, with the socket each goes from."""
    main, twin, own_id, _ = NODES[index]
    via = answer.get('via', 'self')
    sock = main if via == 'self' else (NODES[(index + 1) % len(NODES)][0] if via == 'other_port' else twin)
    if 'raw' in answer:
        return sock, [krpc.from_json(answer['raw'])]
    results = krpc.from_json(answer.get('r', {}))
    if not answer.get('no_id') and b'id' not in results:
        results[b'id'] = own_id
    if 'nodes' in answer:
        entries = b''
        for entry in answer['nodes']:
            if isinstance(entry, int):
                entries += krpc.compact_node(NODES[entry][2], '127.0.0.1', NODES[entry][3])
            else:
                entries += krpc.compact_node(krpc.from_json(entry[0]), entry[1], entry[2])
        results[b'nodes'] = entries
    if 'nodes_raw' in answer:
        results[b'nodes'] = krpc.from_json(answer['nodes_raw'])
    if 'values' in answer:
        results[b'values'] = [krpc.compact_peer(ip, port) for ip, port in answer['values']]
    if 'values_raw' in answer:
        results[b'values'] = [krpc.from_json(v) for v in answer['values_raw']]
    if 'token' in answer:
        results[b'token'] = krpc.from_json(answer['token'])
    t = query_msg.get(b't', b'')
    if answer.get('t', 'echo') == 'int':
        t = int(t)
    elif answer.get('t', 'echo') != 'echo':
        t = krpc.from_json(answer['t'])
    def encoded():
        message = krpc.reply(t, results)
        for key in answer.get('drop', []):
            message.pop(key.encode(), None)
        return krpc.encode(message)
    data = encoded()
    if 'pad' in answer:
        # "1:v" and the string's length prefix take some bytes themselves.
        for size in range(answer['pad'], -1, -1):
            results[b'v'] = b'p' * size
            data = encoded()
            if len(data) <= answer['pad']:
                break
    if answer.get('cuts'):
        return sock, [data[:n] for n in range(1, len(data))]
    return sock, [data]


def answer_for(index, name):
    if index in STATE['muted']:
        return None
    if name == b'ping' or name == b'announce_peer':
        return {}
    script = STATE['scripts'].get((index, name), [])
    if script:
        return script.pop(0)
    return STATE['defaults'].get((index, name))


def on_datagram(index, data, sender):
    message = krpc.decode(data)
    record = {'event': 'datagram', 'node': index, 'from_ip': sender[0], 'from_port': sender[1], 'size': len(data),
              'raw': data.hex(), 'msg': krpc.to_json(message) if message is not None else None,
              'y': None, 'q': None, 't': None, 'info_hash': None}
    if message is not None:
        for key in ('y', 'q', 't'):
            value = message.get(key.encode())
            record[key] = krpc.to_json(value) if value is not None else None
        arguments = message.get(b'a')
        if isinstance(arguments, dict) and isinstance(arguments.get(b'info_hash'), bytes):
            record['info_hash'] = krpc.to_json(arguments[b'info_hash'])
    outgoing = None
    with LOCK:
        STATE['log'].append(record)
        if message is not None and message.get(b'y') == b'q':
            answer = answer_for(index, message.get(b'q'))
            if answer is not None and not answer.get('silent'):
                outgoing = build_reply(index, message, answer)
                if answer.get('hold'):
                    STATE['held'].append((outgoing, sender))
                    outgoing = None
        # The reply leaves before a waiting test sees the query: a datagram the test then sends
        # from the same node (a barrier ping) must not overtake it.
        if outgoing is not None:
            send_all(outgoing, sender)
        LOCK.notify_all()


def send_all(outgoing, to):
    sock, datagrams = outgoing
    for data in datagrams:
        sock.sendto(data, to)


def receive_loop():
    by_socket = {node[0]: i for i, node in enumerate(NODES)}
    while True:
        ready, _, _ = select.select(list(by_socket), [], [], 0.5)
        for sock in ready:
            try:
                data, sender = sock.recvfrom(65536)
            except OSError:
                continue
            on_datagram(by_socket[sock], data, sender)


def matches(record, filters):
    return all(record.get(key) == value for key, value in filters.items())


def control(command):
    op = command.get('op')
    if op == 'answer':
        with LOCK:
            STATE['scripts'].setdefault((command['node'], command['q'].encode()), []).extend(command['answers'])
        return {'ok': True}
    if op == 'default':
        with LOCK:
            STATE['defaults'][(command['node'], command['q'].encode())] = command.get('answer')
        return {'ok': True}
    if op == 'mute':
        with LOCK:
            (STATE['muted'].add if command.get('on', True) else STATE['muted'].discard)(command['node'])
        return {'ok': True}
    if op == 'send':
        data = krpc.from_json(command['raw']) if 'raw' in command else krpc.encode(krpc.from_json(command['msg']))
        NODES[command['node']][0].sendto(data, ('127.0.0.1', command['to']))
        return {'ok': True, 'size': len(data)}
    if op == 'release':
        with LOCK:
            held, STATE['held'] = STATE['held'], []
        for outgoing, to in held:
            send_all(outgoing, to)
        return {'ok': True, 'count': len(held)}
    if op == 'log':
        with LOCK:
            return {'ok': True, 'log': list(STATE['log'])}
    if op == 'wait':
        filters = {k: v for k, v in command.items() if k in ('node', 'y', 'q', 't', 'from_port', 'info_hash')}
        deadline = time.monotonic() + command.get('timeout', 10)
        with LOCK:
            while True:
                found = [r for r in STATE['log'] if matches(r, filters)]
                left = deadline - time.monotonic()
                if len(found) >= command.get('count', 1) or left <= 0:
                    return {'ok': len(found) >= command.get('count', 1), 'log': found}
                LOCK.wait(left)
    if op == 'ids':
        return {'ok': True, 'ids': ['x:' + node[2].hex() for node in NODES]}
    if op == 'clear':
        with LOCK:
            STATE.update({'log': [], 'scripts': {}, 'defaults': {}, 'held': [], 'muted': set()})
        return {'ok': True}
    return {'ok': False, 'error': 'unknown op'}


class ControlHandler(socketserver.StreamRequestHandler):
    def handle(self):
        for line in self.rfile:
            try:
                answer = control(json.loads(line))
            except Exception as e:  # noqa: BLE001 - the test reads the error
                answer = {'ok': False, 'error': repr(e)}
            self.wfile.write((json.dumps(answer) + '\n').encode())
            self.wfile.flush()


class ControlServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--lifetime', type=float, default=60)
    parser.add_argument('--nodes', type=int, default=3)
    args = parser.parse_args()
    for index in range(args.nodes):
        main_socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        main_socket.bind(('127.0.0.1', 0))
        port = main_socket.getsockname()[1]
        twin = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            twin.bind(('127.0.0.2', port))
        except OSError:
            twin = None
        NODES.append((main_socket, twin, node_id(index), port))
    server = ControlServer(('127.0.0.1', 0), ControlHandler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    threading.Thread(target=receive_loop, daemon=True).start()
    ports = ' '.join('node%d=%d' % (i, node[3]) for i, node in enumerate(NODES))
    print('control=%d %s' % (server.server_address[1], ports), flush=True)
    ender = threading.Thread(target=sys.stdin.read, daemon=True)
    ender.start()
    ender.join(args.lifetime)


if __name__ == '__main__':
    main()
