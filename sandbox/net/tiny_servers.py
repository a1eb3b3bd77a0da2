#!/usr/bin/env python3
"""Small listeners for the namespace test bed (standard library only).

  http ADDR... [--port N]         GET /internal/vpn-health -> 200 "ok", any other path -> 200
  dns  ADDR... --name NAME=IP...  A/AAAA answers for NAME, NXDOMAIN otherwise (UDP and TCP 53)
  udp-send ADDR PORT COUNT        sends COUNT datagrams of 512 bytes, 50 ms apart
"""
import socket
import socketserver
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Health(BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"ok\n" if self.path.startswith("/internal/vpn-health") else b"hello\n"
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def server_class(addr, base):
    class S(base):
        address_family = socket.AF_INET6 if ":" in addr else socket.AF_INET
        allow_reuse_address = True
        daemon_threads = True
    return S


def run_http(addrs, port):
    for a in addrs:
        srv = server_class(a, ThreadingHTTPServer)((a, port), Health)
        threading.Thread(target=srv.serve_forever, daemon=True).start()


def parse_names(pairs):
    names = {}
    for p in pairs:
        name, ip = p.split("=", 1)
        names.setdefault(name.lower().rstrip("."), []).append(ip)
    return names


def answer(query, names):
    if len(query) < 12:
        return None
    qid, _flags, qd = struct.unpack("!HHH", query[:6])
    pos, labels = 12, []
    while pos < len(query) and query[pos] != 0:
        n = query[pos]
        labels.append(query[pos + 1:pos + 1 + n].decode("ascii", "replace"))
        pos += 1 + n
    pos += 1
    if qd != 1 or pos + 4 > len(query):
        return None
    qtype, _qclass = struct.unpack("!HH", query[pos:pos + 4])
    question = query[12:pos + 4]
    ips = names.get(".".join(labels).lower(), None)
    records = []
    if ips is not None:
        for ip in ips:
            fam = socket.AF_INET6 if ":" in ip else socket.AF_INET
            rtype = 28 if fam == socket.AF_INET6 else 1
            if rtype == qtype:
                data = socket.inet_pton(fam, ip)
                records.append(b"\xc0\x0c" + struct.pack("!HHIH", rtype, 1, 30, len(data)) + data)
    rcode = 0 if ips is not None else 3
    header = struct.pack("!HHHHHH", qid, 0x8180 | rcode, 1, len(records), 0, 0)
    return header + question + b"".join(records)


def run_dns(addrs, names):
    for a in addrs:
        fam = socket.AF_INET6 if ":" in a else socket.AF_INET
        u = socket.socket(fam, socket.SOCK_DGRAM)
        u.bind((a, 53))

        def udp_loop(sock=u):
            while True:
                q, peer = sock.recvfrom(4096)
                r = answer(q, names)
                if r:
                    sock.sendto(r, peer)
        threading.Thread(target=udp_loop, daemon=True).start()

        class TcpDns(socketserver.BaseRequestHandler):
            def handle(self):
                try:
                    hdr = self.request.recv(2)
                    if len(hdr) < 2:
                        return
                    q = self.request.recv(struct.unpack("!H", hdr)[0])
                    r = answer(q, names)
                    if r:
                        self.request.sendall(struct.pack("!H", len(r)) + r)
                except OSError:
                    pass
        srv = server_class(a, socketserver.ThreadingTCPServer)((a, 53), TcpDns)
        threading.Thread(target=srv.serve_forever, daemon=True).start()


def main(argv):
    mode, rest = argv[1], argv[2:]
    if mode == "udp-send":
        addr, port, count = rest[0], int(rest[1]), int(rest[2])
        s = socket.socket(socket.AF_INET6 if ":" in addr else socket.AF_INET, socket.SOCK_DGRAM)
        for _ in range(count):
            s.sendto(b"x" * 512, (addr, port))
            time.sleep(0.05)
        return 0
    port, addrs, pairs = 80, [], []
    it = iter(rest)
    for a in it:
        if a == "--port":
            port = int(next(it))
        elif a == "--name":
            pairs.append(next(it))
        else:
            addrs.append(a)
    if mode == "http":
        run_http(addrs, port)
    elif mode == "dns":
        run_dns(addrs, parse_names(pairs))
    else:
        print("unknown mode", mode, file=sys.stderr)
        return 2
    print("ready", flush=True)
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
