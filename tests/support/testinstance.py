#!/usr/bin/env python3
"""A local stand-in for a tessaral instance, for tests and for trying the tool by hand.

Run as a program it makes a test CA and server certificates, listens on 127.0.0.1 with an
HTTPS server, a plain HTTP server and an HTTP proxy (ports picked by the OS), answers requests
from a script file it re-reads on every request, logs every request, prints one JSON line when it
is ready and stops by itself when its standard input ends or its lifetime is over.

Imported, it offers `TestInstance`, which starts such a process and drives it.
"""

import argparse
import http
import json
import os
import select
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time


def _import_h2():
    """The h2 package (Debian's python3-h2) for hosts served over HTTP/2, or None. It is pure
    Python, so an interpreter other than the system's may take it from the system's packages."""
    for extra in ([], ["/usr/lib/python3/dist-packages"]):
        sys.path.extend(extra)
        try:
            import h2.config
            import h2.connection
            import h2.events
            import h2.exceptions
            return h2
        except ImportError:
            pass
        finally:
            for path in extra:
                sys.path.remove(path)
    return None


h2 = _import_h2()

# Certificate kinds a script may pick per host (by SNI), besides the default one.
CERT_KINDS = ("expired", "wronghost", "selfsigned", "untrusted", "intermediate", "clientonly")
SERVER_NAMES = ("tessaral.org", "*.tessaral.org", "tessaral.net", "*.tessaral.net", "localhost")
WRONG_HOST = "wrong-host.example"
MAX_HEAD_BYTES = 64 * 1024
ENDLESS_CHUNK = b"x" * 16384
# An HTTP/2 "oversized_headers" answer: more header bytes than an HTTP client takes (libcurl takes
# 128 KiB of them).
OVERSIZED_HEADER_COUNT = 200
OVERSIZED_HEADER_VALUE = "z" * 1024
# An "informational_flood" answer: 103 heads without end, one each few milliseconds, and never
# a final one; "informational_burst" sends them as fast as the client takes them.
INFORMATIONAL_HEAD = b"HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n"
INFORMATIONAL_PAUSES = {"informational_flood": 0.005, "informational_burst": 0}
# A "folded_header" answer: a folded line holding a colon straight after the status line, which
# libcurl 7.88 reads after freeing it when the handle has had an answer before.
FOLDED_HEADER_ANSWER = b"HTTP/1.1 200 OK\r\n x: y\r\n\r\n"
MANUAL_HOST = "rhineland.tessaral.org"
MANUAL_INSTITUTION = 42
DEFAULT_LIFETIME = 900


# ---------------------------------------------------------------------------------------------
# Certificates


def _openssl(*args, cwd):
    done = subprocess.run(["openssl", *args], cwd=cwd, check=False, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE)
    if done.returncode != 0:
        sys.exit(f"openssl {args[0]} failed: {done.stderr.decode(errors='replace')}")


def _san(names, with_ip):
    entries = [f"DNS:{n}" for n in names]
    if with_ip:
        entries.append("IP:127.0.0.1")
    return ",".join(entries)


def _write_leaf_ext(path, names, with_ip, usage="serverAuth"):
    with open(path, "w", encoding="ascii") as f:
        f.write(f"subjectAltName={_san(names, with_ip)}\n"
                "basicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature\n"
                f"extendedKeyUsage={usage}\n")


def _make_ca(d, name, cn):
    _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", f"{name}.key", "-out", f"{name}.pem", "-subj", f"/CN={cn}", "-days", "30",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=d)


def _sign(d, csr, ext, ca, out):
    _openssl("x509", "-req", "-in", csr, "-CA", f"{ca}.pem", "-CAkey", f"{ca}.key",
             "-CAcreateserial", "-days", "30", "-extfile", ext, "-out", out, cwd=d)


def _sign_expired(d, csr, ext, ca, out):
    # `openssl x509 -req` cannot back-date; `openssl ca` can set both dates.
    os.makedirs(os.path.join(d, "ca-db"), exist_ok=True)
    open(os.path.join(d, "ca-db", "index.txt"), "w", encoding="ascii").close()
    with open(os.path.join(d, "ca-db", "ca.cnf"), "w", encoding="ascii") as f:
        f.write("[ca]\ndefault_ca=tca\n[tca]\n"
                "database=ca-db/index.txt\nnew_certs_dir=ca-db\nserial=ca-db/serial\n"
                "default_md=sha256\npolicy=pol\nunique_subject=no\n"
                "[pol]\ncommonName=supplied\n")
    _openssl("ca", "-batch", "-config", "ca-db/ca.cnf", "-cert", f"{ca}.pem", "-keyfile",
             f"{ca}.key", "-rand_serial", "-in", csr, "-out", out, "-notext",
             "-startdate", "20200101000000Z", "-enddate", "20210101000000Z",
             "-extfile", ext, cwd=d)


def make_certificates(d):
    """Writes ca.pem and the server certificates into d; returns {kind: (cert, key)}."""
    _make_ca(d, "ca", "tessaral test CA")
    _make_ca(d, "other-ca", "untrusted test CA")
    _write_leaf_ext(os.path.join(d, "leaf.ext"), SERVER_NAMES, True)
    _write_leaf_ext(os.path.join(d, "wronghost.ext"), (WRONG_HOST,), False)
    _write_leaf_ext(os.path.join(d, "clientonly.ext"), SERVER_NAMES, True, "clientAuth")
    # One key serves every server certificate.
    _openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=tessaral.org", cwd=d)
    _openssl("req", "-new", "-key", "server.key", "-out", "wronghost.csr",
             "-subj", f"/CN={WRONG_HOST}", cwd=d)
    _sign(d, "server.csr", "leaf.ext", "ca", "server.pem")
    _sign(d, "server.csr", "leaf.ext", "other-ca", "untrusted.pem")
    _sign(d, "wronghost.csr", "wronghost.ext", "ca", "wronghost.pem")
    _sign(d, "server.csr", "clientonly.ext", "ca", "clientonly.pem")
    _sign_expired(d, "server.csr", "leaf.ext", "ca", "expired.pem")
    # A leaf of an intermediate CA below the test CA, served with the intermediate, as most
    # public sites are.
    with open(os.path.join(d, "inter.ext"), "w", encoding="ascii") as f:
        f.write("basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n")
    _openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", "inter.key", "-out", "inter.csr", "-subj",
             "/CN=tessaral test intermediate CA", cwd=d)
    _sign(d, "inter.csr", "inter.ext", "ca", "inter.pem")
    _sign(d, "server.csr", "leaf.ext", "inter", "inter-leaf.pem")
    with open(os.path.join(d, "intermediate.pem"), "w", encoding="ascii") as chain:
        for part in ("inter-leaf.pem", "inter.pem"):
            with open(os.path.join(d, part), encoding="ascii") as f:
                chain.write(f.read())
    _openssl("req", "-x509", "-key", "server.key", "-out", "selfsigned.pem", "-subj",
             "/CN=tessaral.org", "-days", "30", "-addext",
             f"subjectAltName={_san(SERVER_NAMES, True)}", cwd=d)
    kinds = {"default": "server.pem"}
    kinds.update({k: f"{k}.pem" for k in CERT_KINDS})
    return {k: (os.path.join(d, c), os.path.join(d, "server.key")) for k, c in kinds.items()}


# ---------------------------------------------------------------------------------------------
# Serving


class State:
    """What the servers share: the files and the log lock."""

    def __init__(self, d):
        self.dir = d
        self.script_file = os.path.join(d, "script.json")
        self.log_file = os.path.join(d, "requests.log")
        self.proxy_log_file = os.path.join(d, "proxy.log")
        self.connection_log_file = os.path.join(d, "connections.log")
        self.lock = threading.Lock()
        self.connections = 0
        self.https_port = 0
        self.http_port = 0
        self.tls_proxy_port = 0

    def script(self):
        try:
            with open(self.script_file, encoding="utf-8") as f:
                data = json.load(f)
            return data if isinstance(data, dict) else {}
        except (OSError, ValueError):
            return {}

    def new_connection(self):
        """A number for a connection the HTTPS or HTTP server accepted, counted from 1."""
        with self.lock:
            self.connections += 1
            return self.connections

    def log(self, path, entry):
        line = json.dumps(entry) + "\n"
        with self.lock:
            with open(path, "a", encoding="utf-8") as f:
                f.write(line)
                f.flush()


def _strip_port(host):
    if host.startswith("["):
        end = host.find("]")
        return host[1:end] if end > 0 else host
    return host.rsplit(":", 1)[0] if host.count(":") == 1 else host


def _read_head(sock):
    """Reads up to the blank line; returns (head bytes, rest) or (None, b"") at EOF/too long."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk or len(data) > MAX_HEAD_BYTES:
            return None, b""
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    return head, rest


def _parse_head(head):
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ")
    method, target = (parts[0], parts[1]) if len(parts) >= 2 else ("", "")
    headers = []
    for line in lines[1:]:
        name, sep, value = line.partition(":")
        if sep:
            headers.append([name.strip(), value.strip()])
    return method, target, headers


def _header(headers, name):
    for n, v in headers:
        if n.lower() == name.lower():
            return v
    return None


def _origin_form(target):
    """The path and query of a request target, also of an absolute-form one."""
    if "://" in target:
        rest = target.split("://", 1)[1]
        slash = rest.find("/")
        return rest[slash:] if slash >= 0 else "/"
    return target


def _find_route(script, host, path):
    routes = script.get("routes", {})
    paths = routes.get(host, routes.get("*"))
    if not isinstance(paths, dict):
        return {"status": 404}
    route = paths.get(path, paths.get("*"))
    return route if isinstance(route, dict) else {"status": 404}


def _reason(status):
    try:
        return http.HTTPStatus(status).phrase
    except ValueError:
        return "Status"


def _wait_for_client_to_go(sock):
    try:
        while sock.recv(4096):
            pass
    except OSError:
        pass


def _delay(route):
    """Holds the answer back for the route's "delay" seconds, as a slow server does."""
    delay = float(route.get("delay", 0))
    if delay > 0:
        time.sleep(delay)


def _answer(sock, route):
    status = int(route.get("status", 200))
    mode = route.get("mode", "normal")
    _delay(route)
    persistence = "keep-alive" if mode == "keep_alive" else "close"
    if mode in ("no_answer", "informational_once"):
        if mode == "informational_once":
            sock.sendall(INFORMATIONAL_HEAD)
        _wait_for_client_to_go(sock)
        return
    if mode == "folded_header":
        sock.sendall(FOLDED_HEADER_ANSWER)
        return
    head = f"HTTP/1.1 {status} {_reason(status)}\r\n"
    if mode in INFORMATIONAL_PAUSES:
        while True:
            sock.sendall(INFORMATIONAL_HEAD)
            time.sleep(INFORMATIONAL_PAUSES[mode])
    if mode == "endless_headers":
        sock.sendall(head.encode("latin-1"))
        n = 0
        while True:
            n += 1
            sock.sendall(f"X-Filler-{n}: {'y' * 64}\r\n".encode("latin-1"))
    extra = ""
    if route.get("location"):
        # Sent as its UTF-8 bytes, as servers send a Location outside ASCII.
        location = route["location"].encode("utf-8").decode("latin-1")
        extra += f"Location: {location}\r\n"
    if route.get("set_cookie"):
        extra += f"Set-Cookie: {route['set_cookie']}\r\n"
    if mode == "endless_body":
        sock.sendall((head + extra + "Content-Type: text/plain\r\nConnection: close\r\n\r\n")
                     .encode("latin-1"))
        while True:
            sock.sendall(ENDLESS_CHUNK)
    body = f"{status} {_reason(status)}\n".encode("latin-1")
    sock.sendall((head + extra + "Content-Type: text/plain\r\n"
                  f"Content-Length: {len(body)}\r\nConnection: {persistence}\r\n\r\n")
                 .encode("latin-1") + body)


def _read_head_or_close(sock):
    """Like _read_head, but a connection reset by the client ends it too."""
    try:
        return _read_head(sock)
    except (OSError, ssl.SSLError):
        return None, b""


def serve_connection(state, sock, scheme):
    """Serves one request, and further ones while a "keep_alive" route keeps the connection
    open; then waits for the client to close it and logs that."""
    connection = state.new_connection()
    kept_alive = False
    while True:
        head, _ = _read_head_or_close(sock) if kept_alive else _read_head(sock)
        if head is None:
            if kept_alive:
                state.log(state.connection_log_file, {"connection": connection,
                                                      "closed_by": "client"})
            return
        method, target, headers = _parse_head(head)
        host = _header(headers, "Host") or ""
        path = _origin_form(target)
        state.log(state.log_file, {"scheme": scheme, "method": method, "host": host,
                                   "path": path, "headers": headers, "connection": connection})
        route = _find_route(state.script(), _strip_port(host), path)
        _answer(sock, route)
        kept_alive = route.get("mode") == "keep_alive"
        if not kept_alive:
            return


def _close(sock):
    try:
        sock.close()
    except OSError:
        pass


def _h2_answer(route):
    status = int(route.get("status", 200))
    headers = [(":status", str(status)), ("content-length", "0")]
    if route.get("location"):
        headers.append(("location", route["location"]))
    if route.get("set_cookie"):
        headers.append(("set-cookie", route["set_cookie"]))
    if route.get("mode") == "oversized_headers":
        headers += [(f"x-filler-{n}", OVERSIZED_HEADER_VALUE)
                    for n in range(OVERSIZED_HEADER_COUNT)]
    return headers


def _h2_informational_flood(conn, sock, stream_id, pause):
    """Sends 103 heads on the stream without end, until the client goes."""
    try:
        while True:
            conn.send_headers(stream_id, [(":status", "103"),
                                          ("link", "</style.css>; rel=preload")])
            sock.sendall(conn.data_to_send())
            time.sleep(pause)
    except (OSError, ssl.SSLError, h2.exceptions.ProtocolError):
        pass


def serve_h2_connection(state, sock):
    """Serves HTTP/2 requests with empty answers until the client closes the connection, and logs
    that. HTTP/2 keeps every connection open for more. Of the routes' modes only
    "oversized_headers" and the informational floods apply; a delay holds back every stream of the
    connection."""
    connection = state.new_connection()
    conn = h2.connection.H2Connection(
        config=h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
    conn.initiate_connection()
    sock.sendall(conn.data_to_send())
    while True:
        data = _recv_or_close(sock)
        if not data:
            state.log(state.connection_log_file, {"connection": connection, "closed_by": "client"})
            return
        for event in conn.receive_data(data):
            if isinstance(event, h2.events.RequestReceived):
                fields = dict(event.headers)
                host = fields.get(":authority", "")
                path = fields.get(":path", "")
                headers = [["Host", host]] + [[n, v] for n, v in event.headers
                                              if not n.startswith(":")]
                state.log(state.log_file, {"scheme": "https", "method": fields.get(":method", ""),
                                           "host": host, "path": path, "headers": headers,
                                           "connection": connection, "http2": True})
                route = _find_route(state.script(), _strip_port(host), path)
                _delay(route)
                if route.get("mode") in INFORMATIONAL_PAUSES:
                    _h2_informational_flood(conn, sock, event.stream_id,
                                            INFORMATIONAL_PAUSES[route["mode"]])
                    return
                conn.send_headers(event.stream_id, _h2_answer(route), end_stream=True)
        sock.sendall(conn.data_to_send())


def _recv_or_close(sock):
    try:
        return sock.recv(65536)
    except (OSError, ssl.SSLError):
        return b""


def _https_connection(state, contexts, raw):
    try:
        tls = contexts["default"].wrap_socket(raw, server_side=True)
    except (OSError, ssl.SSLError):
        _close(raw)
        return
    try:
        if tls.selected_alpn_protocol() == "h2":
            serve_h2_connection(state, tls)
            return
        serve_connection(state, tls, "https")
    except (OSError, ssl.SSLError):
        pass
    finally:
        _close(tls)


def _http_connection(state, raw):
    try:
        serve_connection(state, raw, "http")
    except OSError:
        pass
    finally:
        _close(raw)


def _pipe(a, b, pending_to_b=b""):
    """Copies bytes both ways until both sides are done or one fails."""
    if pending_to_b:
        b.sendall(pending_to_b)
    open_ends = {a: b, b: a}
    while open_ends:
        readable, _, _ = select.select(list(open_ends), [], [])
        for src in readable:
            data = src.recv(65536)
            dst = open_ends[src]
            if data:
                dst.sendall(data)
            else:
                del open_ends[src]
                try:
                    dst.shutdown(socket.SHUT_WR)
                except OSError:
                    pass


def _stopped_by_script(client, behaviour):
    """Carries out a scripted proxy behaviour: "close" drops the connection, "refuse" answers
    403, "stall" never answers and waits for the client to go. Returns whether the request ends
    here."""
    if behaviour == "refuse":
        client.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n"
                       b"Connection: close\r\n\r\n")
    if behaviour == "stall":
        _wait_for_client_to_go(client)
    return behaviour in ("close", "refuse", "stall")


def _proxy_connection(state, client):
    upstream = None
    try:
        head, rest = _read_head(client)
        if head is None:
            return
        method, target, headers = _parse_head(head)
        script_proxy = state.script().get("proxy", {})
        if method == "CONNECT":
            state.log(state.proxy_log_file, {"target": target})
            host, _, port = target.rpartition(":")
            behaviour = script_proxy.get(_strip_port(host) if host else target)
            if _stopped_by_script(client, behaviour):
                return
            upstream_port = state.http_port if port == "80" else state.https_port
            upstream = socket.create_connection(("127.0.0.1", upstream_port))
            client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            _pipe(client, upstream, rest)
            return
        state.log(state.proxy_log_file, {"target": target})
        host = _header(headers, "Host") or ""
        behaviour = script_proxy.get(_strip_port(host))
        if _stopped_by_script(client, behaviour):
            return
        # Forward as a proxy does: origin-form target, no hop-by-hop proxy headers.
        kept = [(n, v) for n, v in headers if not n.lower().startswith("proxy-")]
        line = f"{method} {_origin_form(target)} HTTP/1.1\r\n"
        forwarded = (line + "".join(f"{n}: {v}\r\n" for n, v in kept) + "\r\n").encode("latin-1")
        upstream = socket.create_connection(("127.0.0.1", state.http_port))
        _pipe(client, upstream, forwarded + rest)
    except OSError:
        pass
    finally:
        _close(client)
        if upstream is not None:
            _close(upstream)


def _listen():
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
    sock.listen(128)
    return sock


def _accept_loop(listener, handle):
    while True:
        try:
            conn, _ = listener.accept()
        except OSError:
            continue
        threading.Thread(target=handle, args=(conn,), daemon=True).start()


def _tls_contexts(state, certs):
    contexts = {}
    for kind, (cert, key) in certs.items():
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        contexts[kind] = ctx

    if h2 is not None:
        # The test CA's certificate, offering HTTP/2: chosen for the hosts the script names.
        contexts["http2"] = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        contexts["http2"].load_cert_chain(*certs["default"])
        contexts["http2"].set_alpn_protocols(["h2", "http/1.1"])

    def choose(sslsock, server_name, _ctx):
        script = state.script()
        # A slow handshake, as of a server far away or busy.
        time.sleep(float(script.get("handshake_delays", {}).get(server_name or "", 0)))
        kind = script.get("certs", {}).get(server_name or "")
        if server_name in script.get("http2", []) and "http2" in contexts:
            kind = "http2"
        if kind in contexts:
            sslsock.context = contexts[kind]

    contexts["default"].sni_callback = choose
    return contexts


def _tls_proxy_connection(state, contexts, raw):
    """The proxy behind TLS, with the default certificate (which names 127.0.0.1), or the one the
    script chose for the name a client asks for."""
    try:
        tls = contexts["default"].wrap_socket(raw, server_side=True)
    except (OSError, ssl.SSLError):
        _close(raw)
        return
    _proxy_connection(state, tls)


def start_servers(state, certs):
    contexts = _tls_contexts(state, certs)
    https, plain, proxy, tls_proxy = _listen(), _listen(), _listen(), _listen()
    state.https_port = https.getsockname()[1]
    state.http_port = plain.getsockname()[1]
    state.tls_proxy_port = tls_proxy.getsockname()[1]
    handlers = ((https, lambda c: _https_connection(state, contexts, c)),
                (plain, lambda c: _http_connection(state, c)),
                (proxy, lambda c: _proxy_connection(state, c)),
                (tls_proxy, lambda c: _tls_proxy_connection(state, contexts, c)))
    for listener, handle in handlers:
        threading.Thread(target=_accept_loop, args=(listener, handle), daemon=True).start()
    return proxy.getsockname()[1]


# ---------------------------------------------------------------------------------------------
# The process


def _stop(owned_dir):
    if owned_dir:
        shutil.rmtree(owned_dir, ignore_errors=True)
    os._exit(0)


def _stop_at_end_of_stdin(owned_dir):
    try:
        while os.read(0, 4096):
            pass
    except OSError:
        pass
    _stop(owned_dir)


def _manual_script():
    return {"routes": {MANUAL_HOST: {"/ledgera": {"status": 200},
                                     f"/institution/{MANUAL_INSTITUTION}": {"status": 200}}}}


def _print_manual(info):
    proxy = f"http://127.0.0.1:{info['proxy_port']}"
    lines = [f"export {name}={proxy}"
             for name in ("HTTPS_PROXY", "HTTP_PROXY", "https_proxy", "http_proxy")]
    lines += [f"export SSL_CERT_FILE={info['ca_file']}",
              "unset ALL_PROXY all_proxy NO_PROXY no_proxy SSL_CERT_DIR", "", "Paste the lines above into the shell that runs tessaral-uploader, then answer",
              f"  instance URL:   https://{MANUAL_HOST}",
              f"  institution ID: {MANUAL_INSTITUTION}",
              "Serving until Ctrl-C."]
    print("\n".join(lines), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dir")
    parser.add_argument("--lifetime", type=float, default=DEFAULT_LIFETIME)
    parser.add_argument("--manual", action="store_true")
    args = parser.parse_args()

    owned_dir = None
    d = args.dir
    if d is None:
        d = owned_dir = tempfile.mkdtemp(prefix="tessaral-instance-")
    os.makedirs(d, exist_ok=True)
    d = os.path.abspath(d)

    timer = threading.Timer(args.lifetime, _stop, args=(owned_dir,))
    timer.daemon = True
    timer.start()
    if not args.manual:
        threading.Thread(target=_stop_at_end_of_stdin, args=(owned_dir,), daemon=True).start()

    state = State(d)
    if args.manual and not os.path.exists(state.script_file):
        with open(state.script_file, "w", encoding="utf-8") as f:
            json.dump(_manual_script(), f)
    certs = make_certificates(d)
    proxy_port = start_servers(state, certs)
    info = {"https_port": state.https_port, "http_port": state.http_port,
            "proxy_port": proxy_port, "tls_proxy_port": state.tls_proxy_port, "dir": d,
            "ca_file": os.path.join(d, "ca.pem"),
            "script_file": state.script_file, "log_file": state.log_file,
            "proxy_log_file": state.proxy_log_file,
            "connection_log_file": state.connection_log_file, "http2": h2 is not None}
    if args.manual:
        _print_manual(info)
    else:
        print(json.dumps(info), flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass
    _stop(owned_dir)


# ---------------------------------------------------------------------------------------------
# Python API


class TestInstance:
    """Starts the test instance in a private folder and drives it through its script."""

    __test__ = False  # not a test case, whatever a test runner thinks of the name

    def __init__(self, lifetime=DEFAULT_LIFETIME):
        self._tmp = tempfile.TemporaryDirectory(prefix="tessaral-instance-")
        self._script = {"routes": {}, "certs": {}, "proxy": {}}
        self._proc = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "--dir", self._tmp.name, "--lifetime",
             str(lifetime)], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = self._proc.stdout.readline()
        if not line:
            self.close()
            raise RuntimeError("the test instance ended before it was ready")
        info = json.loads(line)
        self.https_port = info["https_port"]
        self.http_port = info["http_port"]
        self.proxy_port = info["proxy_port"]
        self.dir = info["dir"]
        self.ca_file = info["ca_file"]
        self._script_file = info["script_file"]
        self._log_file = info["log_file"]
        self._proxy_log_file = info["proxy_log_file"]
        self._connection_log_file = info["connection_log_file"]
        self._write_script()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        if self._proc is not None:
            self._proc.stdin.close()
            try:
                self._proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self._proc.kill()
                self._proc.wait()
            self._proc.stdout.close()
            self._proc = None
        if self._tmp is not None:
            self._tmp.cleanup()
            self._tmp = None

    def _write_script(self):
        tmp = self._script_file + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(self._script, f)
        os.replace(tmp, self._script_file)

    def set_route(self, host, path, status=200, location=None, set_cookie=None, mode="normal",
                  delay=0):
        route = {"status": status, "mode": mode}
        if delay:
            route["delay"] = delay
        if location is not None:
            route["location"] = location
        if set_cookie is not None:
            route["set_cookie"] = set_cookie
        self._script["routes"].setdefault(host, {})[path] = route
        self._write_script()

    def set_cert(self, host, kind):
        self._script["certs"][host] = kind
        self._write_script()

    def set_proxy(self, host, behaviour):
        self._script["proxy"][host] = behaviour
        self._write_script()

    @property
    def proxy_url(self):
        return f"http://127.0.0.1:{self.proxy_port}"

    def env(self):
        """A copy of os.environ pointed at this instance."""
        env = dict(os.environ)
        for name in ("HTTPS_PROXY", "HTTP_PROXY", "https_proxy", "http_proxy"):
            env[name] = self.proxy_url
        env["SSL_CERT_FILE"] = self.ca_file
        for name in ("ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy", "SSL_CERT_DIR"):
            env.pop(name, None)
        return env

    @staticmethod
    def _read_log(path):
        try:
            with open(path, encoding="utf-8") as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def requests(self):
        return self._read_log(self._log_file)

    def proxy_targets(self):
        return [entry["target"] for entry in self._read_log(self._proxy_log_file)]

    def closed_connections(self):
        """The numbers of the kept-alive connections that the client closed, in order."""
        return [entry["connection"] for entry in self._read_log(self._connection_log_file)]


if __name__ == "__main__":
    main()
