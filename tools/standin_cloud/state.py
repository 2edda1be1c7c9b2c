"""The stand-in's state, kept as one JSON file in its state folder and written after each change."""
import json
import os
import tempfile
import threading


class State:
    def __init__(self, folder: str):
        self.folder = folder
        self.path = os.path.join(folder, "state.json")
        self.lock = threading.RLock()
        os.makedirs(folder, exist_ok=True)
        self.data = {}
        if os.path.exists(self.path):
            with open(self.path, encoding="utf-8") as f:
                self.data = json.load(f)

    def section(self, name: str, default):
        """The named part of the state, created empty on first use. Callers hold the lock."""
        return self.data.setdefault(name, default)

    def save(self):
        """Writes the state through a temporary file, so a crash never leaves half a file."""
        with self.lock:
            fd, tmp = tempfile.mkstemp(dir=self.folder, prefix=".state-")
            with os.fdopen(fd, "w", encoding="utf-8") as f:
                json.dump(self.data, f, indent=1, sort_keys=True)
            os.replace(tmp, self.path)
