"""The cloud's Ed25519 signing keys: which one signs new tokens, which ones the key set publishes."""
import secrets
import time

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives import serialization

from .encoding import b64url, b64url_decode


class Keys:
    def __init__(self, state):
        self.state = state
        with state.lock:
            if not state.section("keys", []):
                self.add(publish=True, current=True)

    def add(self, publish: bool, current: bool) -> str:
        seed = secrets.token_bytes(32)
        kid = "key-" + secrets.token_hex(4)
        with self.state.lock:
            keys = self.state.section("keys", [])
            if current:
                for k in keys:
                    k["current"] = False
            keys.append({"kid": kid, "seed": b64url(seed), "published": publish, "current": current,
                         "createdAt": int(time.time())})
            self.state.save()
        return kid

    def publish(self, kid: str) -> bool:
        with self.state.lock:
            entry = self._find(kid)
            if entry is None:
                return False
            entry["published"] = True
            self.state.save()
            return True

    def signer(self, kid: str = ""):
        """(kid, private key) of the named key, or of the current one when kid is empty; None when
        no such key exists."""
        with self.state.lock:
            entry = self._find(kid) if kid else next((k for k in self.state.section("keys", []) if k["current"]), None)
            if entry is None:
                return None
            return entry["kid"], Ed25519PrivateKey.from_private_bytes(b64url_decode(entry["seed"]))

    def jwks(self) -> dict:
        with self.state.lock:
            published = [k for k in self.state.section("keys", []) if k["published"]]
            out = []
            for k in published:
                public = Ed25519PrivateKey.from_private_bytes(b64url_decode(k["seed"])).public_key()
                raw = public.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
                out.append({"kty": "OKP", "crv": "Ed25519", "x": b64url(raw), "kid": k["kid"], "alg": "EdDSA",
                            "use": "sig"})
            return {"keys": out}

    def _find(self, kid: str):
        return next((k for k in self.state.section("keys", []) if k["kid"] == kid), None)
