"""The client role of the yamux stream multiplexer, on asyncio: the relay opens one stream per
public connection; the server opens the control stream. A second implementation of the
protocol, independent of the server's own."""
import asyncio
import struct

VERSION = 0
DATA, WINDOW_UPDATE, PING, GO_AWAY = 0, 1, 2, 3
SYN, ACK, FIN, RST = 1, 2, 4, 8
INITIAL_WINDOW = 256 * 1024
MAX_FRAME = 64 * 1024
_HEADER = struct.Struct(">BBHII")


class StreamReset(Exception):
    pass


class Stream:
    def __init__(self, session, stream_id):
        self.session = session
        self.id = stream_id
        self.send_window = INITIAL_WINDOW
        self.window_open = asyncio.Event()
        self.window_open.set()
        self.incoming = asyncio.Queue()  # bytes; b"" at the peer's close; None on reset
        self.reset = False
        self.local_closed = False
        self.remote_closed = False

    async def write(self, data: bytes):
        view = memoryview(data)
        while view:
            while self.send_window == 0 and not self.reset:
                self.window_open.clear()
                await self.window_open.wait()
            if self.reset or self.session.closed:
                raise StreamReset()
            n = min(self.send_window, len(view), MAX_FRAME)
            self.send_window -= n
            await self.session.send(DATA, 0, self.id, n, bytes(view[:n]))
            view = view[n:]

    async def read(self):
        """The next chunk; b"" once the peer closed its side; StreamReset on a reset."""
        chunk = await self.incoming.get()
        if chunk is None:
            raise StreamReset()
        if chunk:
            # Grant the window back as soon as the chunk is taken.
            await self.session.send(WINDOW_UPDATE, 0, self.id, len(chunk))
        return chunk

    async def close(self):
        if not self.local_closed and not self.reset:
            self.local_closed = True
            await self.session.send(WINDOW_UPDATE, FIN, self.id, 0)
            if self.remote_closed:
                self.session.streams.pop(self.id, None)

    async def abort(self):
        if not self.reset:
            self.reset = True
            self.session.streams.pop(self.id, None)
            await self.session.send(WINDOW_UPDATE, RST, self.id, 0)


class Session:
    """on_stream(stream) is called (as a task) for each stream the server opens."""

    def __init__(self, reader, writer, on_stream):
        self.reader = reader
        self.writer = writer
        self.on_stream = on_stream
        self.streams = {}
        self.next_id = 1
        self.lock = asyncio.Lock()
        self.closed = False
        self.tasks = set()

    async def send(self, typ, flags, stream_id, length, body=b""):
        if self.closed:
            raise StreamReset()
        async with self.lock:
            self.writer.write(_HEADER.pack(VERSION, typ, flags, stream_id, length) + body)
            await self.writer.drain()

    async def open(self):
        stream = Stream(self, self.next_id)
        self.next_id += 2
        self.streams[stream.id] = stream
        await self.send(WINDOW_UPDATE, SYN, stream.id, 0)
        return stream

    def close(self):
        if self.closed:
            return
        self.closed = True
        for stream in self.streams.values():
            stream.reset = True
            stream.window_open.set()
            stream.incoming.put_nowait(None)
        self.writer.close()

    async def run(self):
        """Reads frames until the connection ends."""
        try:
            while True:
                version, typ, flags, stream_id, length = _HEADER.unpack(await self.reader.readexactly(12))
                if version != VERSION:
                    break
                if typ == DATA:
                    body = await self.reader.readexactly(length)
                    await self._stream_frame(flags, stream_id, 0, body)
                elif typ == WINDOW_UPDATE:
                    await self._stream_frame(flags, stream_id, length, b"")
                elif typ == PING:
                    if flags & SYN:
                        await self.send(PING, ACK, 0, length)
                elif typ == GO_AWAY:
                    break
                else:
                    break
        except (asyncio.IncompleteReadError, ConnectionError, StreamReset, OSError):
            pass
        finally:
            self.close()

    async def _stream_frame(self, flags, stream_id, delta, body):
        stream = self.streams.get(stream_id)
        if flags & SYN and stream is None:
            stream = Stream(self, stream_id)
            self.streams[stream_id] = stream
            await self.send(WINDOW_UPDATE, ACK, stream_id, 0)
            task = asyncio.ensure_future(self.on_stream(stream))
            self.tasks.add(task)
            task.add_done_callback(self.tasks.discard)
        if stream is None:
            return
        if delta:
            stream.send_window += delta
            stream.window_open.set()
        if body:
            stream.incoming.put_nowait(body)
        if flags & FIN:
            stream.remote_closed = True
            stream.incoming.put_nowait(b"")
        if flags & RST:
            stream.reset = True
            stream.window_open.set()
            stream.incoming.put_nowait(None)
        if flags & (FIN | RST) and (stream.reset or stream.local_closed):
            self.streams.pop(stream_id, None)
