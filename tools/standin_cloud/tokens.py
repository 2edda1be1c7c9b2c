"""Signed tokens (JWS compact form) as the cloud issues them."""
import hashlib
import hmac
import json

from .encoding import b64url

# The secret of HS256 tokens: no key set holds it, so such tokens are for refusal tests only.
HS256_SECRET = b"standin-cloud-hs256"


def sign(claims: dict, alg: str, kid: str, private_key) -> str:
    header = {"alg": alg, "typ": "JWT"}
    if kid:
        header["kid"] = kid
    signing_input = (b64url(json.dumps(header, separators=(",", ":")).encode()) + "." +
                     b64url(json.dumps(claims, separators=(",", ":")).encode()))
    if alg == "EdDSA":
        signature = private_key.sign(signing_input.encode("ascii"))
    elif alg == "HS256":
        signature = hmac.new(HS256_SECRET, signing_input.encode("ascii"), hashlib.sha256).digest()
    else:
        raise ValueError(f"unsupported alg {alg!r}")
    return signing_input + "." + b64url(signature)
