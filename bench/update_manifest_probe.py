#!/usr/bin/env python3
"""What a hostile update server's answer costs a running agent (Linux, the socket stand-in of the pipe).

For each shape of a 10 MiB body, starts a fresh support-mode agent (its API a closed loopback port,
so it only retries), sends one CheckForUpdate whose api_url names a loopback server of this script,
which answers GET /v1/updates/desktop with 200 and that body, and measures from /proc/<pid>/status
the rise of the agent's peak memory (VmHWM, reset through clear_refs just before, over the VmRSS
then) and the time to the reply. A reply that has not come after the cap (default 60 s) is given
as null. Prints one JSON summary; asserts nothing.

    python3 bench/update_manifest_probe.py [path to crv-agent] [cap in seconds]
"""
import http.server
import json
import os
import shutil
import socket
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # no __pycache__ in the checkout for the import below
from ipc_memory_probe import frame, start_agent, status, varint

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
AGENT = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, 'build/linux/bin/crv-agent/crv-agent')
CAP = float(sys.argv[2]) if len(sys.argv) > 2 else 60.0
SIZE = 10 * 1024 * 1024


def repeated(head, item, tail, separator=b','):
    """head, then `item` separated by `separator` as often as fits in SIZE bytes, then tail."""
    room = SIZE - len(head) - len(tail)
    count = (room + len(separator)) // (len(item) + len(separator))
    return head + separator.join([item] * count) + tail


def nested(open_, middle, close):
    count = (SIZE - len(middle)) // (len(open_) + len(close))
    return open_ * count + middle + close * count


def many_keys():
    parts, size, i = [], 2, 0
    while True:
        part = b'"k%d":0' % i
        if size + len(part) + 1 > SIZE:
            break
        parts.append(part)
        size += len(part) + 1
        i += 1
    return b'{' + b','.join(parts) + b'}'


CASES = {
    '[0,0,...]': lambda: repeated(b'[', b'0', b']'),
    '[[[...]]]': lambda: nested(b'[', b'', b']'),
    '[{},{},...]': lambda: repeated(b'[', b'{}', b']'),
    '[[],[],...]': lambda: repeated(b'[', b'[]', b']'),
    '{"a":{"a":...}}': lambda: nested(b'{"a":', b'0', b'}'),
    '{"k0":0,"k1":0,...}': many_keys,
    '{"x":[0,0,...]}': lambda: repeated(b'{"x":[', b'0', b']}'),
    '{"manifest":[{},{},...]}': lambda: repeated(b'{"manifest":[', b'{}', b']}'),
    '{"manifest":"xxx..."}': lambda: b'{"manifest":"' + b'x' * (SIZE - 16) + b'"}',
}


def check_frame(request_id, api_url):
    """id, then CheckForUpdate (tag 28) with its api_url."""
    body = b'\x0a' + varint(len(api_url)) + api_url.encode()
    message = b'\x08' + varint(request_id) + b'\xe2\x01' + varint(len(body)) + body
    return frame(message)


def fields(data):
    """The length-delimited fields of a protobuf message: {number: bytes} (varints skipped)."""
    out, at = {}, 0
    while at < len(data):
        key, at = read_varint(data, at)
        if key & 7 == 2:
            n, at = read_varint(data, at)
            out[key >> 3], at = data[at:at + n], at + n
        else:
            _, at = read_varint(data, at)
    return out


def read_varint(data, at):
    value = shift = 0
    while True:
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            return value, at


def reply_kind(message):
    """'UpdateInfo', or 'IpcError <code>: <message>' for an error reply (tag 99)."""
    body = fields(message)
    if 99 in body:
        error = fields(body[99])
        return 'IpcError ' + error.get(1, b'').decode() + ': ' + error.get(2, b'').decode()[:100]
    return 'UpdateInfo' if 29 in body else 'other'


def reply_within(client, request_id, deadline):
    """The reply with this id, or None when it has not come by the deadline."""
    try:
        client.sock.settimeout(max(deadline - time.time(), 0.001))
        return client.reply(request_id)
    except socket.timeout:
        return None


def serve(bodies):
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = bodies.get(self.path.split('/')[1], b'')
            self.send_response(200 if body else 404)
            self.send_header('Content-Length', str(len(body)))
            self.end_headers()
            try:
                self.wfile.write(body)
            except OSError:
                pass

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def one_case(name, body, server):
    pipe = f'\\\\.\\pipe\\crv-update-probe-{os.getpid()}'
    home = tempfile.mkdtemp(prefix='crv-probe-')
    agent, _, client = start_agent(pipe, home)
    try:
        time.sleep(0.5)
        with open(f'/proc/{agent.pid}/clear_refs', 'w') as f:
            f.write('5')
        rss_before = status(agent.pid, 'VmRSS')
        start = time.perf_counter()
        client.sock.sendall(check_frame(1, f'http://127.0.0.1:{server.server_port}/case'))
        reply = reply_within(client, 1, time.time() + CAP)
        elapsed = time.perf_counter() - start
        return {
            'case': name,
            'bodyBytes': len(body),
            'replyMs': round(elapsed * 1000) if reply is not None else None,
            'peakRiseMiB': round((status(agent.pid, 'VmHWM') - rss_before) / 1024, 1),
            'reply': reply_kind(reply) if reply is not None else f'none within {CAP:g} s',
        }
    finally:
        agent.kill()
        agent.wait()
        shutil.rmtree(home, ignore_errors=True)


def main():
    bodies = {}
    server = serve(bodies)
    with open('/proc/loadavg') as f:
        summary = {'load': ' '.join(f.read().split()[:3]), 'agent': AGENT, 'cases': []}
    for name, make in CASES.items():
        bodies['case'] = make()
        summary['cases'].append(one_case(name, bodies['case'], server))
        print(json.dumps(summary['cases'][-1]), file=sys.stderr)
    server.shutdown()
    print(json.dumps(summary, indent=2))


if __name__ == '__main__':
    main()
