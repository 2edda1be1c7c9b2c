"""The stand-in relay: relay assignments with short-lived tokens, a TLS endpoint that
authenticates servers with typed JSON frames and then runs yamux in the client role, and a
public port whose connections are piped into streams to the server that the client's TLS server
name names (or the only one connected)."""
import asyncio
import json
import os
import secrets
import ssl
import struct
import threading
import time

from . import yamux
from .encoding import rfc3339
from .web import HTTPError, Response

AUTH, AUTH_OK, AUTH_FAILED, REAUTH, DRAIN = 1, 2, 3, 4, 7
MAX_PAYLOAD = 65535


def frame(typ: int, value) -> bytes:
    payload = value if isinstance(value, bytes) else json.dumps(value).encode("utf-8")
    return struct.pack(">B", typ) + len(payload).to_bytes(3, "big") + payload


class Relay:
    def __init__(self, state, authority, settings):
        self.state = state
        self.settings = settings
        self.lock = threading.Lock()
        self.tokens = {}  # token -> {serverId, expiresAt, revoked}
        self.sessions = {}  # serverId -> {session, serverHash, since, control}
        self.reauths = []
        self.auths = []
        self.forced_answers = []  # frames to answer the next Auth with
        cert, key = authority.server_pair("localhost", ["localhost"], ["127.0.0.1"])
        cert_path = os.path.join(settings.state, "relay-cert.pem")
        key_path = os.path.join(settings.state, "relay-key.pem")
        for path, data in ((cert_path, cert), (key_path, key)):
            with open(path, "wb") as f:
                f.write(data)
        self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.tls.load_cert_chain(cert_path, key_path)
        self.loop = asyncio.new_event_loop()
        self.ready = threading.Event()
        self.ports = (0, 0)

    # Assignments -------------------------------------------------------------------------
    def assign(self, server_id: str) -> dict:
        token = "rt-" + secrets.token_urlsafe(18)
        expires = int(time.time()) + self.settings.relay_token_ttl
        with self.lock:
            self.tokens[token] = {"serverId": server_id, "expiresAt": expires, "revoked": False}
        return {"relayEndpoint": f"localhost:{self.ports[0]}", "relayToken": token, "expiresAt": rfc3339(expires)}

    def _check(self, token: str):
        with self.lock:
            return self._check_locked(token)

    # Servers' connections ----------------------------------------------------------------
    async def _serve_server(self, reader, writer):
        try:
            header = await asyncio.wait_for(reader.readexactly(4), 10)
            length = int.from_bytes(header[1:4], "big")
            if length > MAX_PAYLOAD:
                return writer.close()
            payload = await asyncio.wait_for(reader.readexactly(length), 10)
        except (asyncio.TimeoutError, asyncio.IncompleteReadError, ConnectionError, OSError):
            return writer.close()
        token = ""
        try:
            body = json.loads(payload)
            token = body.get("relayToken", "") if isinstance(body, dict) else ""
        except ValueError:
            pass
        server_id = self._check(token) if header[0] == AUTH else None
        with self.lock:
            forced = self.forced_answers.pop(0) if self.forced_answers else None
            self.auths.append({"serverId": server_id or "", "token": token, "at": time.time(),
                               "accepted": server_id is not None and forced is None})
        if forced is not None:
            writer.write(frame(forced["type"], forced["payload"].encode("utf-8")))
            return await self._close(writer)
        if server_id is None:
            writer.write(frame(AUTH_FAILED, {"title": "unauthorized",
                                             "detail": "relay token is unknown, expired or revoked"}))
            return await self._close(writer)
        with self.state.lock:
            server_hash = self.state.section("servers", {}).get(server_id, {}).get("serverHash", "")
        with self.lock:
            expires = self.tokens[token]["expiresAt"]
        writer.write(frame(AUTH_OK, {"serverHash": server_hash, "expiresAt": expires, "capKbps": 0,
                                     "burstBytes": 0}))
        await writer.drain()
        entry = {"serverId": server_id, "serverHash": server_hash, "since": time.time(), "control": None}
        session = yamux.Session(reader, writer, lambda stream: self._server_stream(entry, stream))
        entry["session"] = session
        with self.lock:
            old = self.sessions.get(server_id)
            self.sessions[server_id] = entry
        if old:
            old["session"].close()
        try:
            await session.run()
        finally:
            with self.lock:
                if self.sessions.get(server_id) is entry:
                    del self.sessions[server_id]

    async def _close(self, writer):
        try:
            await writer.drain()
        except (ConnectionError, OSError):
            pass
        writer.close()

    async def _server_stream(self, entry, stream):
        """A stream the server opened: its control stream, carrying Reauth frames."""
        entry["control"] = stream
        buffer = b""
        try:
            while True:
                chunk = await stream.read()
                if not chunk:
                    return
                buffer += chunk
                while len(buffer) >= 4:
                    length = int.from_bytes(buffer[1:4], "big")
                    if len(buffer) < 4 + length:
                        break
                    typ, payload, buffer = buffer[0], buffer[4:4 + length], buffer[4 + length:]
                    if typ == REAUTH:
                        try:
                            token = json.loads(payload).get("relayToken", "")
                        except (ValueError, AttributeError):
                            token = ""
                        with self.lock:
                            self.reauths.append({"serverId": entry["serverId"], "relayToken": token,
                                                 "valid": self._check_locked(token) == entry["serverId"],
                                                 "at": time.time()})
        except yamux.StreamReset:
            pass

    def _check_locked(self, token):
        """The server a valid token belongs to, else None. Callers hold the lock."""
        entry = self.tokens.get(token)
        if entry is None or entry["revoked"] or entry["expiresAt"] <= time.time():
            return None
        return entry["serverId"]

    # Public connections ------------------------------------------------------------------
    async def _serve_public(self, reader, writer):
        try:
            first = await asyncio.wait_for(_client_hello(reader), 10)
        except (asyncio.TimeoutError, asyncio.IncompleteReadError, ConnectionError, OSError):
            return writer.close()
        entry = self._route(_server_name(first))
        if entry is None:
            return writer.close()
        try:
            stream = await entry["session"].open()
            await stream.write(first)
        except yamux.StreamReset:
            return writer.close()
        await asyncio.gather(self._up(reader, stream), self._down(stream, writer))
        writer.close()

    def _route(self, server_name: str):
        with self.lock:
            entries = list(self.sessions.values())
        labels = server_name.split(".") if server_name else []
        for entry in entries:
            if entry["serverHash"] and entry["serverHash"] in labels:
                return entry
        return entries[0] if len(entries) == 1 else None

    async def _up(self, reader, stream):
        try:
            while True:
                data = await reader.read(65536)
                if not data:
                    return await stream.close()
                await stream.write(data)
        except (yamux.StreamReset, ConnectionError, OSError):
            await _quietly(stream.abort())

    async def _down(self, stream, writer):
        try:
            while True:
                data = await stream.read()
                if not data:
                    if writer.can_write_eof():
                        writer.write_eof()
                    return
                writer.write(data)
                await writer.drain()
        except (yamux.StreamReset, ConnectionError, OSError):
            writer.close()

    # Control -----------------------------------------------------------------------------
    def start(self, relay_port: int, public_port: int):
        threading.Thread(target=self._run, args=(relay_port, public_port), daemon=True).start()
        self.ready.wait()

    def _run(self, relay_port, public_port):
        asyncio.set_event_loop(self.loop)
        relay = self.loop.run_until_complete(
            asyncio.start_server(self._serve_server, "127.0.0.1", relay_port, ssl=self.tls))
        public = self.loop.run_until_complete(asyncio.start_server(self._serve_public, "127.0.0.1", public_port))
        self.ports = (relay.sockets[0].getsockname()[1], public.sockets[0].getsockname()[1])
        self.ready.set()
        self.loop.run_forever()

    def call(self, coro):
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(10)

    def drain(self, server_id, reason, grace):
        async def send():
            entry = self.sessions.get(server_id)
            if entry is None or entry["control"] is None:
                return False
            await entry["control"].write(frame(DRAIN, {"reasonCode": reason, "graceS": grace}))
            return True
        return self.call(send())

    def revoke(self, server_id):
        with self.lock:
            revoked = 0
            for entry in self.tokens.values():
                if entry["serverId"] == server_id and not entry["revoked"]:
                    entry["revoked"] = True
                    revoked += 1

        async def drop():
            entry = self.sessions.get(server_id)
            if entry:
                entry["session"].close()
        self.call(drop())
        return revoked

    def listing(self):
        with self.lock:
            sessions = [{"serverId": e["serverId"], "serverHash": e["serverHash"], "since": e["since"],
                         "streams": len(e["session"].streams), "control": e["control"] is not None}
                        for e in self.sessions.values()]
            return {"relayPort": self.ports[0], "publicPort": self.ports[1], "sessions": sessions,
                    "reauths": list(self.reauths), "auths": list(self.auths)}


async def _quietly(coro):
    try:
        await coro
    except (yamux.StreamReset, ConnectionError, OSError):
        pass


async def _client_hello(reader) -> bytes:
    """The first TLS record (a client hello), or whatever came first when it is not TLS."""
    head = await reader.read(5)
    if len(head) == 5 and head[0] == 0x16:
        return head + await reader.readexactly(int.from_bytes(head[3:5], "big"))
    return head


def _server_name(record: bytes) -> str:
    """The SNI host name of a TLS client hello record, or ""."""
    try:
        p = 5 + 4 + 2 + 32  # record header, handshake header, version, random
        p += 1 + record[p]  # session id
        p += 2 + int.from_bytes(record[p:p + 2], "big")  # cipher suites
        p += 1 + record[p]  # compression methods
        end = p + 2 + int.from_bytes(record[p:p + 2], "big")
        p += 2
        while p + 4 <= end:
            ext_type, ext_len = int.from_bytes(record[p:p + 2], "big"), int.from_bytes(record[p + 2:p + 4], "big")
            if ext_type == 0:
                name_len = int.from_bytes(record[p + 7:p + 9], "big")
                return record[p + 9:p + 9 + name_len].decode("ascii", "replace")
            p += 4 + ext_len
    except IndexError:
        pass
    return ""


def install(router, relay):
    @router.route("POST", "/__admin/relay/drain")
    def drain(req):
        """Sends Drain {reasonCode, graceS} on the server's control stream: {serverId, reasonCode, graceS}."""
        body = req.json()
        server_id = body.get("serverId") or ""
        if not relay.drain(server_id, str(body.get("reasonCode") or "maintenance"), int(body.get("graceS") or 0)):
            raise HTTPError(404, "not_found", f"no relay session of {server_id!r}")
        return Response(200, {"serverId": server_id, "drained": True})

    @router.route("POST", "/__admin/relay/revoke")
    def revoke(req):
        """Refuses the server's current relay tokens from now on and drops its session: {serverId}."""
        server_id = req.json().get("serverId") or ""
        return Response(200, {"serverId": server_id, "revoked": relay.revoke(server_id)})

    @router.route("POST", "/__admin/relay/auth-answer")
    def auth_answer(req):
        """Answers the next Auth with this frame instead: {type, payload (text)}."""
        body = req.json()
        with relay.lock:
            relay.forced_answers.append({"type": int(body.get("type") or AUTH_FAILED),
                                         "payload": str(body.get("payload") or "")})
        return Response(200, {"queued": len(relay.forced_answers)})

    @router.route("POST", "/__admin/relay/assign")
    def assign(req):
        """A relay assignment as the cloud route gives it, without the server's access token: {serverId}."""
        server_id = req.json().get("serverId") or ""
        if not server_id:
            raise HTTPError(400, "validation_failed", "serverId is required")
        return Response(200, relay.assign(server_id))

    @router.route("GET", "/__admin/relay")
    def listing(req):
        """Relay sessions, Auth attempts and the Reauth frames received."""
        return Response(200, relay.listing())
