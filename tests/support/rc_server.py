#!/usr/bin/env python3
"""Loopback stand-ins for the service's remote-control server and its portal, on cloud_codec.py.

Remote-control server: one TCP port, listened on at each address of --addresses (the same port on
each, so a test tells the hosts a box tries apart by the address it reached). Each packet the box
sends is deciphered, decoded by its command and logged; the server answers from a script.
Portal: one HTTP port on 127.0.0.1; each POST's packet is decoded and logged and answered from the
portal script. Probe: a port that a test opens and closes to make the box's network probe see the
network up or down.

Usage: rc_server.py [--lifetime SECONDS] [--addresses 127.0.0.1,127.0.0.2] [--record FILE]
It prints one line, "control=PORT rc=PORT portal=PORT probe=PORT", once it listens, and ends when
its standard input closes or the lifetime has passed. With --record every log record is also
appended to FILE as one JSON line.

Log records (JSON objects, in order, each with "event" and "seq", a running number):
  {"event": "connect", "address": A, "conn": N}          the box connected to address A
  {"event": "close", "conn": N}                           the box's connection N ended
  {"event": "recv", "conn": N, "address": A, "name": NAME, "head": {...}, "fields": {...}}
  {"event": "bad", "conn": N, "error": TEXT}              a packet the stand-in could not read
  {"event": "portal", "path": P, "headers": {...}, "name": NAME, "fields": {...}, "wire": BYTES}
  {"event": "sent", "conn": N, "name": NAME}              a packet the stand-in sent
Texts and byte strings are shown as latin-1 strings; every other field as decoded.

Control: one JSON object per line on the control port, one JSON line back ({"ok": true, ...}).
  {"op": "on", "name": NAME, "actions": [ACTION, ...]}   the next requests NAME get these, one each
  {"op": "default", "name": NAME, "action": ACTION}      once the script of NAME is used up
  {"op": "send", "packets": [PACKET, ...], "conn": N}    sends now on connection N (default: the last)
  {"op": "close", "conn": N}                             closes connection N (default: the last)
  {"op": "portal", "answers": [PORTAL, ...]}             answers of the next portal queries
  {"op": "probe", "open": BOOL}                          opens or closes the probe port
  {"op": "log"}                                          -> {"log": [...]}
  {"op": "wait", "event": E, "name": NAME, "count": N, "timeout": S}
                                                         -> {"ok": bool} once N such records exist
  {"op": "clear"}                                        empties the log
ACTION: {"send": [PACKET, ...], "close": BOOL, "silence": BOOL}; by default a request gets nothing.
PACKET: {"name": NAME, "fields": {...}} with texts as strings (latin-1) or {"hex": H}; "raw": hex of
  whole wire bytes instead.
PORTAL: {"result": R, "address": A, "port": P}, {"silence": true} (read, never answer) or
  {"drop": true} (close without answering). Without a script: result 1.
"""

import argparse
import asyncio
import json
import os
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cloud_codec as cc  # noqa: E402


def shown(value):
    if isinstance(value, (bytes, bytearray)):
        return bytes(value).decode('latin-1')
    if isinstance(value, dict):
        return {k: shown(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [shown(v) for v in value]
    return value


def wire_value(value):
    if isinstance(value, dict):
        if set(value) == {'hex'}:
            return bytes.fromhex(value['hex'])
        return {k: wire_value(v) for k, v in value.items()}
    if isinstance(value, list):
        return [wire_value(v) for v in value]
    if isinstance(value, str):
        return value.encode('latin-1')
    return value


class Sim:
    def __init__(self, record):
        self.log = []
        self.record = open(record, 'a') if record else None
        self.scripts = {}
        self.defaults = {}
        self.portal_answers = []
        self.conns = {}
        self.last_conn = None
        self.next_conn = 1
        self.changed = asyncio.Event()
        self.probe_server = None
        self.probe_port = 0
        self.sequence = 1000

    def add(self, record):
        record['seq'] = len(self.log)
        self.log.append(record)
        if self.record:
            self.record.write(json.dumps(record) + '\n')
            self.record.flush()
        self.changed.set()

    def packet(self, spec):
        if 'raw' in spec:
            return bytes.fromhex(spec['raw'])
        self.sequence += 1
        plain = cc.rc_packet(spec['name'], wire_value(spec.get('fields', {})), sequence=self.sequence)
        return cc.encipher(plain)

    def send(self, conn, specs):
        writer = self.conns.get(conn)
        if writer is None:
            return False
        for spec in specs:
            writer.write(self.packet(spec))
            self.add({'event': 'sent', 'conn': conn, 'name': spec.get('name', 'raw')})
        return True

    # ---- remote-control server ----

    async def serve_rc(self, reader, writer):
        conn = self.next_conn
        self.next_conn += 1
        address = writer.get_extra_info('sockname')[0]
        self.conns[conn] = writer
        self.last_conn = conn
        self.add({'event': 'connect', 'address': address, 'conn': conn})
        buffer = b''
        try:
            while True:
                data = await reader.read(65536)
                if not data:
                    break
                buffer += data
                while True:
                    total = cc.rc_frame_length(buffer)
                    if total is None or len(buffer) < total:
                        break
                    wire, buffer = buffer[:total], buffer[total:]
                    if not self.handle(conn, address, wire):
                        raise ConnectionResetError()
        except (ConnectionError, asyncio.IncompleteReadError):
            pass
        finally:
            self.conns.pop(conn, None)
            writer.close()
            self.add({'event': 'close', 'conn': conn})

    def handle(self, conn, address, wire):
        try:
            name, head, fields = cc.rc_read(cc.decipher_rc(wire))
        except cc.CodecError as error:
            self.add({'event': 'bad', 'conn': conn, 'error': str(error), 'wire': wire.hex()})
            return True
        self.add({'event': 'recv', 'conn': conn, 'address': address, 'name': name, 'head': head,
                  'fields': shown(fields)})
        script = self.scripts.get(name)
        action = script.pop(0) if script else self.defaults.get(name)
        if not action:
            return True
        self.send(conn, action.get('send', []))
        return not action.get('close')

    # ---- portal ----

    async def serve_portal(self, reader, writer):
        try:
            head = await reader.readuntil(b'\r\n\r\n')
            start, headers, _ = cc.split_http(head)
            wire = await reader.readexactly(int(headers.get('content-length', '0')))
            record = {'event': 'portal', 'path': start, 'headers': headers, 'wire': wire.hex()}
            try:
                name, _, fields = cc.rc_read(cc.decipher_rc(wire))
                record.update(name=name, fields=shown(fields))
            except cc.CodecError as error:
                record['error'] = str(error)
            self.add(record)
            answer = self.portal_answers.pop(0) if self.portal_answers else {'result': 1}
            if answer.get('silence'):
                await reader.read()
                return
            if answer.get('drop'):
                return
            fields = {'result': answer.get('result', 0), 'server_address': answer.get('address', '').encode(),
                      'server_port': answer.get('port', 0)}
            self.sequence += 1
            packet = cc.encipher(cc.rc_packet('BOX_QUERY_SERVER_ADDR_RESP', fields, sequence=self.sequence))
            writer.write(cc.http_response(packet))
            await writer.drain()
        except (ConnectionError, asyncio.IncompleteReadError, cc.CodecError):
            pass
        finally:
            writer.close()

    # ---- probe ----

    async def set_probe(self, open_it):
        if open_it and self.probe_server is None:
            self.probe_server = await asyncio.start_server(self.serve_probe, '127.0.0.1', self.probe_port,
                                                           reuse_address=True)
        elif not open_it and self.probe_server is not None:
            self.probe_server.close()
            await self.probe_server.wait_closed()
            self.probe_server = None

    async def serve_probe(self, reader, writer):
        writer.close()

    # ---- control ----

    async def control(self, reader, writer):
        while True:
            line = await reader.readline()
            if not line:
                break
            try:
                answer = await self.command(json.loads(line))
            except Exception as error:  # a test's mistake: tell it
                answer = {'ok': False, 'error': repr(error)}
            writer.write((json.dumps(answer) + '\n').encode())
            await writer.drain()
        writer.close()

    def matching(self, request):
        return [r for r in self.log if r['event'] == request['event'] and
                ('name' not in request or r.get('name') == request['name'])]

    async def command(self, request):
        op = request['op']
        if op == 'on':
            self.scripts.setdefault(request['name'], []).extend(request['actions'])
        elif op == 'default':
            self.defaults[request['name']] = request['action']
        elif op == 'send':
            return {'ok': self.send(request.get('conn', self.last_conn), request['packets'])}
        elif op == 'close':
            writer = self.conns.get(request.get('conn', self.last_conn))
            if writer is None:
                return {'ok': False}
            writer.close()
        elif op == 'portal':
            self.portal_answers.extend(request['answers'])
        elif op == 'probe':
            await self.set_probe(request['open'])
        elif op == 'log':
            return {'ok': True, 'log': self.log}
        elif op == 'wait':
            deadline = asyncio.get_running_loop().time() + request.get('timeout', 10)
            while len(self.matching(request)) < request.get('count', 1):
                left = deadline - asyncio.get_running_loop().time()
                if left <= 0:
                    return {'ok': False}
                self.changed.clear()
                try:
                    await asyncio.wait_for(self.changed.wait(), left)
                except asyncio.TimeoutError:
                    pass
        elif op == 'clear':
            self.log = []
        else:
            return {'ok': False, 'error': 'unknown op'}
        return {'ok': True}


async def listen_everywhere(handler, addresses):
    """One port free on every address: the first address chooses, the others follow."""
    for _ in range(50):
        first = await asyncio.start_server(handler, addresses[0], 0)
        port = first.sockets[0].getsockname()[1]
        servers = [first]
        try:
            for address in addresses[1:]:
                servers.append(await asyncio.start_server(handler, address, port))
            return servers, port
        except OSError:
            for server in servers:
                server.close()
    raise OSError('no port free on every address')


async def main(args):
    sim = Sim(args.record)
    addresses = args.addresses.split(',')
    servers, rc_port = await listen_everywhere(sim.serve_rc, addresses)
    portal = await asyncio.start_server(sim.serve_portal, '127.0.0.1', 0)
    servers.append(portal)
    await sim.set_probe(True)
    sim.probe_port = sim.probe_server.sockets[0].getsockname()[1]
    await sim.set_probe(False)
    control = await asyncio.start_server(sim.control, '127.0.0.1', 0, limit=64 * 1024 * 1024)
    servers.append(control)
    print('control=%d rc=%d portal=%d probe=%d' % (control.sockets[0].getsockname()[1], rc_port,
                                                   portal.sockets[0].getsockname()[1], sim.probe_port), flush=True)
    ended = asyncio.get_running_loop().create_future()

    def watch_stdin():
        sys.stdin.read()
        ended.get_loop().call_soon_threadsafe(lambda: ended.done() or ended.set_result(None))

    threading.Thread(target=watch_stdin, daemon=True).start()
    try:
        await asyncio.wait_for(ended, args.lifetime)
    except asyncio.TimeoutError:
        pass
    for server in servers:
        server.close()
    await sim.set_probe(False)


if __name__ == '__main__':
    parser = argparse.ArgumentParser()
    parser.add_argument('--lifetime', type=float, default=120)
    parser.add_argument('--addresses', default='127.0.0.1')
    parser.add_argument('--record', default='')
    asyncio.run(main(parser.parse_args()))
