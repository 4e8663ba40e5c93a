# An independent first device of a device link, for the device-link tests:
# Python's own HTTP, X25519, HKDF, ChaCha20-Poly1305 and Ed25519 against the
# server's link routes. Like an implementation that keeps no account lists,
# it seals the seeds and profiles only, with no accounts among them; the
# account it holds on the server shows only in the certificate it signs for
# the new device. One JSON request on stdin, one JSON answer on stdout.
#
#   {"op": "start", "server", "token"}
#       -> {"code", "payload", "secret"}
#   {"op": "approve", "server", "token", "code", "secret", "main" (hex),
#    "profiles": [{"id", "n", "name", "tag"}], "certifiedBy" (n)}
#       -> {"devicePub", "identityPub"}
import base64
import json
import sys
import time
import urllib.error
import urllib.parse
import urllib.request

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.serialization import Encoding, NoEncryption, PrivateFormat, PublicFormat


def b64u(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64u(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def hkdf(ikm, info):
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=info.encode()).derive(ikm)


def call(req, method, path, body=None):
    url = req["server"] + "/api/v1" + path
    data = json.dumps(body).encode() if body is not None else None
    r = urllib.request.Request(url, data=data, method=method)
    r.add_header("Authorization", "Bearer " + req["token"])
    if data is not None:
        r.add_header("Content-Type", "application/json")
    try:
        with urllib.request.urlopen(r, timeout=30) as answer:
            return answer.status, json.loads(answer.read() or b"{}")
    except urllib.error.HTTPError as e:
        return e.code, None


def raw_public(key):
    return key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)


req = json.loads(sys.stdin.buffer.read().decode("utf-8"))
if req["op"] == "start":
    own = X25519PrivateKey.generate()
    secret = own.private_bytes(Encoding.Raw, PrivateFormat.Raw, NoEncryption())
    status, answer = call(req, "POST", "/auth/link", {"ephemeralPub": b64u(raw_public(own))})
    if status != 200:
        sys.exit("start: HTTP %d" % status)
    payload = "tarnelo://link?" + urllib.parse.urlencode(
        {"server": req["server"], "code": answer["code"], "ephemeralPub": b64u(raw_public(own))},
        quote_via=urllib.parse.quote)
    print(json.dumps({"code": answer["code"], "payload": payload, "secret": secret.hex()}))
elif req["op"] == "approve":
    segment = "/auth/link/" + urllib.parse.quote(req["code"], safe="")
    deadline = time.monotonic() + 120
    while True:
        status, announced = call(req, "GET", segment)
        if status == 200 and announced.get("devicePub"):
            break
        if time.monotonic() > deadline:
            sys.exit("the new device never announced itself")
        time.sleep(0.05)
    own = X25519PrivateKey.from_private_bytes(bytes.fromhex(req["secret"]))
    shared = own.exchange(X25519PublicKey.from_public_bytes(unb64u(announced["ephemeralPub"])))
    key = hkdf(shared, "tarnelo-link-seal")
    main = bytes.fromhex(req["main"])
    document = {"v": 2, "main": b64u(main),
                "profiles": [{"id": p["id"], "n": p["n"], "name": p["name"], "tag": p["tag"], "phrase": "main"}
                             for p in req["profiles"]]}
    nonce = bytes(range(12))
    sealed = nonce + ChaCha20Poly1305(key).encrypt(
        nonce, json.dumps(document, separators=(",", ":")).encode(), None)
    identity = Ed25519PrivateKey.from_private_bytes(
        hkdf(hkdf(main, "profile/%d" % req["certifiedBy"]), "identity"))
    identity_pub = b64u(raw_public(identity))
    issued = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
    text = "\n".join(["tarnelo-device-cert", announced["devicePub"], identity_pub, "new device", issued])
    cert = {"name": "new device", "devicePub": announced["devicePub"], "identityPub": identity_pub,
            "issued": issued, "sig": b64u(identity.sign(text.encode()))}
    status, _ = call(req, "POST", segment + "/approve",
                     {"sealedIdentity": b64u(sealed), "deviceCert": cert,
                      "servers": [{"url": req["server"], "username": "ann"}]})
    if status != 200:
        sys.exit("approve: HTTP %d" % status)
    print(json.dumps({"devicePub": announced["devicePub"], "identityPub": identity_pub}))
