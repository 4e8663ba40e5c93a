# The other side of a device link's sealing, and the reference JSON writer,
# for the device-link tests: one JSON request on stdin, one answer on stdout.
import base64
import json
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF


def b64u(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64u(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def link_key(secret_hex, other_pub):
    own = X25519PrivateKey.from_private_bytes(bytes.fromhex(secret_hex))
    shared = own.exchange(X25519PublicKey.from_public_bytes(unb64u(other_pub)))
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=b"tarnelo-link-seal").derive(shared)


req = json.loads(sys.stdin.buffer.read().decode("utf-8"))
op = req["op"]
if op == "public":
    own = X25519PrivateKey.from_private_bytes(bytes.fromhex(req["secret"]))
    print(json.dumps({"public": b64u(own.public_key().public_bytes_raw())}))
elif op == "seal":
    with open(req["file"], "rb") as f:
        plain = f.read()
    nonce = bytes(range(12))
    sealed = nonce + ChaCha20Poly1305(link_key(req["secret"], req["other"])).encrypt(nonce, plain, None)
    with open(req["out"], "w") as f:
        f.write(b64u(sealed))
    print("{}")
elif op == "open":
    with open(req["file"]) as f:
        raw = unb64u(f.read())
    plain = ChaCha20Poly1305(link_key(req["secret"], req["other"])).decrypt(raw[:12], raw[12:], None)
    with open(req["out"], "wb") as f:
        f.write(plain)
    print("{}")
elif op == "dumps":
    text = json.dumps(req["value"], sort_keys=True, ensure_ascii=False, separators=(",", ":"))
    sys.stdout.buffer.write(text.encode("utf-8"))
