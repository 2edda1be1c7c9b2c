"""A small HTTP frame: the framing every stand-in reads and answers with (Handler, listen,
run_until_interrupted), routes with {name} parameters, JSON answers, a log of the protocol
requests received and injectable faults (status answers and delays)."""
import json
import re
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ADMIN_PREFIX = "/__admin/"


class Handler(BaseHTTPRequestHandler):
    """Reads bodies and sends answers with their length, over persistent HTTP/1.1 connections;
    quiet, since tests read what a stand-in received from its own log."""
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def read_body(self):
        """The request body as bytes (b"" without one)."""
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def send(self, status, body=b"", content_type=None, headers=()):
        """Answers status with the headers (name, value), a Content-Type when one is given, and
        the body with its length (none for HEAD)."""
        self.send_response(status)
        if content_type:
            self.send_header("Content-Type", content_type)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)


def listen(port, handler):
    """Binds 127.0.0.1:port (0 picks a free one) for the handler class; the server, not yet serving."""
    server = ThreadingHTTPServer(("127.0.0.1", port), handler)
    server.daemon_threads = True
    return server


def run_until_interrupted(name, server):
    """Prints "NAME listening on http://127.0.0.1:P" once the server accepts, then serves until
    interrupted."""
    print(f"{name} listening on http://127.0.0.1:{server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


class Request:
    def __init__(self, method, path, query, headers, body, params):
        self.method = method
        self.path = path
        self.query = query  # raw query text
        self.headers = headers  # name -> value
        self.body = body  # bytes
        self.params = params  # route parameters

    def json(self):
        """The body as a JSON object ({} when empty); raises HTTPError 400 when it is not one."""
        if not self.body:
            return {}
        try:
            value = json.loads(self.body)
        except ValueError as e:
            raise HTTPError(400, "validation_failed", f"body is not JSON: {e}")
        if not isinstance(value, dict):
            raise HTTPError(400, "validation_failed", "body is not a JSON object")
        return value

    def arg(self, name, default=""):
        values = urllib.parse.parse_qs(self.query).get(name)
        return values[0] if values else default


class HTTPError(Exception):
    def __init__(self, status, code, detail=""):
        super().__init__(detail)
        self.status = status
        self.code = code
        self.detail = detail


class Response:
    def __init__(self, status=200, body=None, raw=None, content_type="application/json"):
        self.status = status
        self.raw = raw if raw is not None else (b"" if body is None else json.dumps(body).encode("utf-8"))
        self.content_type = content_type


def problem(status, code, detail=""):
    body = {"type": "about:blank", "title": code, "status": status, "code": code}
    if detail:
        body["detail"] = detail
    return Response(status, body, content_type="application/problem+json")


class Router:
    def __init__(self):
        self.routes = []  # (method, compiled pattern, handler)

    def route(self, method, pattern):
        regex = re.compile("^" + re.sub(r"\{(\w+)\}", r"(?P<\1>[^/]+)", pattern) + "$")

        def register(handler):
            self.routes.append((method, regex, handler))
            return handler
        return register

    def find(self, method, path):
        """(handler, params), or (None, allowed) when the path exists with other methods only."""
        path_known = False
        for m, regex, handler in self.routes:
            match = regex.match(path)
            if match:
                if m == method:
                    return handler, match.groupdict()
                path_known = True
        return None, path_known


class Journal:
    """What the stand-in received on its protocol routes, and the faults it is told to inject."""

    def __init__(self):
        self.lock = threading.Lock()
        self.requests = []
        self.faults = []

    def record(self, req: Request):
        entry = {"method": req.method, "path": req.path, "query": req.query, "headers": req.headers,
                 "body": req.body.decode("utf-8", "replace")}
        with self.lock:
            self.requests.append(entry)

    def listed(self, prefix):
        with self.lock:
            return [r for r in self.requests if r["path"].startswith(prefix)]

    def clear_requests(self):
        with self.lock:
            self.requests.clear()

    def add_fault(self, fault):
        with self.lock:
            self.faults.append(fault)

    def clear_faults(self):
        with self.lock:
            self.faults.clear()

    def take_fault(self, path):
        """The first fault whose path prefixes this one, counting one use of it."""
        with self.lock:
            for f in self.faults:
                if path.startswith(f["path"]):
                    if f["times"] > 0:
                        f["times"] -= 1
                        if f["times"] == 0:
                            self.faults.remove(f)
                    return dict(f)
        return None


def serve(port, router: Router, journal: Journal):
    """Binds 127.0.0.1:port (0 picks a free one) and returns the server, not yet serving."""

    class RoutedHandler(Handler):
        def handle_any(self):
            url = urllib.parse.urlsplit(self.path)
            headers = {k: v for k, v in self.headers.items()}
            req = Request(self.command, url.path, url.query, headers, self.read_body(), {})
            try:
                resp = self.dispatch(req)
            except HTTPError as e:
                resp = problem(e.status, e.code, e.detail)
            self.send(resp.status, resp.raw, resp.content_type)

        def dispatch(self, req):
            if not req.path.startswith(ADMIN_PREFIX):
                journal.record(req)
                fault = journal.take_fault(req.path)
                if fault:
                    if fault["delayMs"] > 0:
                        time.sleep(fault["delayMs"] / 1000)
                    if fault["status"]:
                        if fault["body"] is not None:
                            return Response(fault["status"], raw=fault["body"].encode("utf-8"))
                        return problem(fault["status"], "injected_fault", "fault injected by the stand-in")
            handler, found = router.find(req.method, req.path)
            if handler is None:
                raise HTTPError(405 if found else 404, "method_not_allowed" if found else "not_found",
                                f"{req.method} {req.path}")
            req.params = found
            return handler(req)

        do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = handle_any

    return listen(port, RoutedHandler)
