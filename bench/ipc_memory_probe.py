#!/usr/bin/env python3
"""What pipe frames and connections cost a running agent (Linux, the socket stand-in of the pipe).

Starts a support-mode agent whose API is a closed loopback port (it keeps retrying; its pipe
server runs), then measures from /proc/<pid>/status:
 - one frame: the rise of the agent's peak memory (VmHWM over the VmRSS before it) for one
   1,048,575-byte frame whose ActiveSessions body lists 524,284 empty sessions, and the time to
   its reply; the time to the reply of a 1 MiB frame of requests that replace one another;
 - five such frames queued on one connection: how long a GetStatus on another connection waits;
 - 200 connections that each send only the length 1,048,576 and then stall: the rise of VmRSS
   once they are all in (all of this process's user: the agent keeps only its bound of them);
 - 8,000 idle connections: how many the agent kept, the rise of VmRSS, a GetStatus meanwhile;
 - a second agent left 5 descriptors more than it has open, given 1,100 idle connections:
   whether it serves its client meanwhile, still runs, and serves a new client once they have
   gone.
Prints one JSON summary; asserts nothing.

    python3 bench/ipc_memory_probe.py [path to crv-agent]
"""
import json
import os
import re
import resource
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
AGENT = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, 'build/linux/bin/crv-agent/crv-agent')


def status(pid, field):
    with open(f'/proc/{pid}/status') as f:
        return int(re.search(rf'^{field}:\s+(\d+) kB', f.read(), re.M).group(1))


def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def frame(message):
    return struct.pack('<I', len(message)) + message


def sessions_frame(request_id, count):
    """id, then ActiveSessions (tag 23) with `count` empty sessions."""
    content = b'\x0a\x00' * count
    return frame(b'\x08' + varint(request_id) + b'\xba\x01' + varint(len(content)) + content)


def alternating_frame(request_id):
    """id, then ApprovalResponse and EndSession by turns, each replacing the one before."""
    head = b'\x08' + varint(request_id)
    pair = b'\xa2\x01\x02\x10\x01\xc2\x01\x00'
    return frame(head + pair * ((1048576 - len(head)) // len(pair)))


def get_status_frame(request_id):
    return frame(b'\x08' + varint(request_id) + b'\x52\x00')


class Client:
    def __init__(self, pipe):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(b'\0' + pipe.encode())
        self.buffer = b''

    def kept(self):
        """Whether the agent serves this connection: it pushes at once, or closes a refused one."""
        self.sock.settimeout(5)
        try:
            chunk = self.sock.recv(1 << 16)
        except OSError:  # the timeout included
            return False
        finally:
            self.sock.settimeout(None)
        self.buffer += chunk
        return bool(chunk)

    def next(self):
        while True:
            if len(self.buffer) >= 4:
                n = struct.unpack('<I', self.buffer[:4])[0]
                if len(self.buffer) >= 4 + n:
                    message, self.buffer = self.buffer[4:4 + n], self.buffer[4 + n:]
                    return message
            chunk = self.sock.recv(1 << 16)
            if not chunk:
                raise EOFError('the agent closed the pipe')
            self.buffer += chunk

    def reply(self, request_id):
        prefix = b'\x08' + varint(request_id)
        while True:
            message = self.next()
            if message.startswith(prefix):
                return message


def start_agent(pipe, home):
    """A support-mode agent on `pipe`, and its first client once the pipe is served."""
    closed = socket.socket()
    closed.bind(('127.0.0.1', 0))
    port = closed.getsockname()[1]
    closed.close()
    log = tempfile.TemporaryFile()
    agent = subprocess.Popen(
        [AGENT, '--mode', 'support', '--pipe', pipe, '--parent-pid', str(os.getpid()), '--api',
         f'http://127.0.0.1:{port}'],
        env={**os.environ, 'LOCALAPPDATA': home, 'NO_COLOR': '1', 'CORVANE_LOG': 'info'},
        stdout=log, stderr=log)
    deadline = time.time() + 10
    while True:
        try:
            return agent, log, Client(pipe)
        except OSError:
            if time.time() > deadline:
                raise
            time.sleep(0.05)


def idle_connections(pipe, pid, count):
    """Opens `count` connections that send nothing; how many the agent kept and what they cost."""
    rss_before = status(pid, 'VmRSS')
    clients = []
    for _ in range(count):
        try:
            clients.append(Client(pipe))
        except OSError:
            break
    kept = sum(1 for c in clients if c.kept())
    rise = status(pid, 'VmRSS') - rss_before
    return clients, {'opened': len(clients), 'kept': kept, 'rssBeforeKiB': rss_before,
                     'riseKiB': rise}


def few_descriptors(home):
    """A second agent left 5 descriptors more than it has open, given 1,100 idle connections."""
    pipe = f'\\\\.\\pipe\\crv-probe-fd-{os.getpid()}'
    agent, log, first = start_agent(pipe, home)
    clients = []
    try:
        first.sock.sendall(get_status_frame(1))
        first.reply(1)
        open_now = len(os.listdir(f'/proc/{agent.pid}/fd'))
        resource.prlimit(agent.pid, resource.RLIMIT_NOFILE, (open_now + 5, open_now + 5))
        for _ in range(1100):
            try:
                clients.append(Client(pipe))
            except OSError:
                break
        time.sleep(1)
        first.sock.sendall(get_status_frame(2))
        first.reply(2)
        for c in clients:
            c.sock.close()
        clients = []
        time.sleep(2)
        running = agent.poll() is None
        served = False
        if running:
            late = Client(pipe)
            late.sock.sendall(get_status_frame(3))
            late.reply(3)
            served = True
            late.sock.close()
        first.sock.close()
        log.seek(0)
        text = log.read().decode(errors='replace')
        return {'descriptorLimit': open_now + 5, 'connections': 1100, 'agentRunning': running,
                'servedMeanwhile': True, 'newClientServed': served,
                'acceptFailedLogged': 'IPC accept failed' in text,
                'serverStopped': 'IPC server stopped' in text}
    finally:
        for c in clients:
            c.sock.close()
        agent.terminate()
        agent.wait()


def main():
    pipe = f'\\\\.\\pipe\\crv-probe-{os.getpid()}'
    home = tempfile.mkdtemp(prefix='crv-probe-')
    # Room for the 8,000 idle connections on this side.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 20000), hard))
    agent, log, first = start_agent(pipe, home)
    with open('/proc/loadavg') as f:
        summary = {'load': ' '.join(f.read().split()[:3])}
    clients = []
    try:
        other = Client(pipe)
        time.sleep(1)
        pid = agent.pid

        rss_before = status(pid, 'VmRSS')
        big = sessions_frame(1, 524284)
        start = time.perf_counter()
        first.sock.sendall(big)
        first.reply(1)
        summary['oneFrame'] = {
            'frameBytes': len(big) - 4,
            'replyMs': round((time.perf_counter() - start) * 1000, 1),
            'rssBeforeKiB': rss_before,
            'hwmAfterKiB': status(pid, 'VmHWM'),
            'peakRiseKiB': status(pid, 'VmHWM') - rss_before,
        }

        start = time.perf_counter()
        first.sock.sendall(alternating_frame(7))
        first.reply(7)
        summary['alternatingRequestsReplyMs'] = round((time.perf_counter() - start) * 1000, 1)

        five = b''.join(sessions_frame(i, 524284) for i in range(2, 7))
        writer = threading.Thread(target=first.sock.sendall, args=(five,))
        writer.start()
        time.sleep(0.005)
        start = time.perf_counter()
        other.sock.sendall(get_status_frame(99))
        other.reply(99)
        summary['getStatusBehindFiveFramesMs'] = round((time.perf_counter() - start) * 1000, 1)
        for i in range(2, 7):
            first.reply(i)
        writer.join()

        time.sleep(0.5)
        rss_before_stall = status(pid, 'VmRSS')
        for _ in range(200):
            c = Client(pipe)
            clients.append(c)
            try:
                c.sock.sendall(b'\x00\x00\x10\x00')
            except OSError:
                pass  # past the bound of this user: closed by the agent

        time.sleep(1)
        summary['stalled200'] = {
            'rssBeforeKiB': rss_before_stall,
            'rssAfterKiB': status(pid, 'VmRSS'),
            'riseKiB': status(pid, 'VmRSS') - rss_before_stall,
            'hwmKiB': status(pid, 'VmHWM'),
        }
        start = time.perf_counter()
        other.sock.sendall(get_status_frame(100))
        other.reply(100)
        summary['getStatusWithThemMs'] = round((time.perf_counter() - start) * 1000, 1)
        for c in clients:
            c.sock.close()
        clients = []
        time.sleep(1)

        clients, summary['idle8000'] = idle_connections(pipe, pid, 8000)
        start = time.perf_counter()
        other.sock.sendall(get_status_frame(101))
        other.reply(101)
        summary['idle8000']['getStatusMs'] = round((time.perf_counter() - start) * 1000, 1)
        first.sock.close()
        other.sock.close()
        summary['fewDescriptors'] = few_descriptors(home)
    finally:
        for c in clients:
            c.sock.close()
        agent.terminate()
        agent.wait()
        shutil.rmtree(home, ignore_errors=True)
    print(json.dumps(summary, indent=2))


if __name__ == '__main__':
    main()
