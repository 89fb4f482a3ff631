#!/usr/bin/env python3
"""An independent peer of the sealed direct transport, for interoperability tests.

Written from the wire layouts alone on top of the `cryptography` package, so a fault that our own
sealing and opening would share (a wrong HKDF input, AAD, byte order or field order) shows here.

Usage: direct_transport_peer.py MODE REQUEST.json RESULT.json
  seal              seal a plaintext to a P-256 public key; answer both envelope forms
  open              open an envelope (JSON or binary form) with a private scalar
  derive-agreement  the phone's agreement public key derived from its stored scalar
Byte values travel as standard base64. Any failure exits with status 1 and a message on stderr.
"""

import base64
import json
import os
import struct
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

ALGORITHM = "P256.KeyAgreement.HKDF-SHA256.AES-GCM.256.DirectTransport.v1"
MAGIC = b"KVBE"


def b64(data):
    return base64.b64encode(data).decode("ascii")


def unb64(text):
    return base64.b64decode(text.encode("ascii"), validate=True)


def public_key_from_raw(raw):
    if len(raw) != 64:
        raise ValueError("public key must be 64 raw bytes")
    return ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), b"\x04" + raw)


def raw_of(public_key):
    numbers = public_key.public_numbers()
    return numbers.x.to_bytes(32, "big") + numbers.y.to_bytes(32, "big")


def private_key_from_scalar(scalar):
    return ec.derive_private_key(int.from_bytes(scalar, "big"), ec.SECP256R1())


def binding_text(session, sender, recipient, context):
    lines = [ALGORITHM, session, sender, recipient, context["method"], context["path"],
             context["contentType"], str(context["sequenceNumber"])]
    return "\n".join(lines).encode("utf-8")


def message_key(private_key, peer_public_key, salt, binding):
    shared = private_key.exchange(ec.ECDH(), peer_public_key)
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=binding).derive(shared)


def short_field(data):
    if len(data) > 0xFFFF:
        raise ValueError("short field too long")
    return struct.pack(">H", len(data)) + data


def binary_form(envelope):
    context = envelope["context"]
    out = MAGIC + bytes([1, 0])
    for text in (envelope["algorithm"], envelope["sessionID"], envelope["senderDeviceID"],
                 envelope["recipientDeviceID"], context["method"], context["path"], context["contentType"]):
        out += short_field(text.encode("utf-8"))
    out += struct.pack(">Q", context["sequenceNumber"])
    out += short_field(unb64(envelope["senderEphemeralPublicKey"]))
    out += short_field(unb64(envelope["salt"]))
    box = unb64(envelope["combinedSealedBox"])
    return out + struct.pack(">Q", len(box)) + box


def parse_binary(data):
    position = 0

    def take(count):
        nonlocal position
        if count > len(data) - position:
            raise ValueError("envelope ends early")
        chunk = data[position:position + count]
        position += count
        return chunk

    def integer(width):
        return int.from_bytes(take(width), "big")

    def short():
        return take(integer(2))

    if take(4) != MAGIC or integer(1) != 1:
        raise ValueError("not a binary envelope")
    flags = integer(1)
    if flags > 7:
        raise ValueError("unknown flags")
    texts = [short().decode("utf-8") for _ in range(7)]
    envelope = {
        "algorithm": texts[0], "sessionID": texts[1], "senderDeviceID": texts[2], "recipientDeviceID": texts[3],
        "context": {"method": texts[4], "path": texts[5], "contentType": texts[6],
                    "sequenceNumber": integer(8)},
        "senderEphemeralPublicKey": b64(short()),
        "salt": b64(short()),
    }
    if flags & 1:
        envelope["envelopeVersion"] = integer(4)
    if flags & 2:
        envelope["macSignature"] = b64(short())
    if flags & 4:
        envelope["macIdentityKeyID"] = short().decode("utf-8")
    box_length = integer(8)
    if box_length != len(data) - position:
        raise ValueError("box length does not match the rest")
    envelope["combinedSealedBox"] = b64(take(box_length))
    return envelope


def seal(request):
    recipient = public_key_from_raw(unb64(request["recipientPublicKey"]))
    context = request["context"]
    ephemeral = ec.generate_private_key(ec.SECP256R1())
    salt = os.urandom(16)
    nonce = os.urandom(12)
    binding = binding_text(request["sessionID"], request["senderDeviceID"], request["recipientDeviceID"], context)
    key = message_key(ephemeral, recipient, salt, binding)
    box = nonce + AESGCM(key).encrypt(nonce, unb64(request["plaintext"]), binding)
    envelope = {
        "algorithm": ALGORITHM,
        "sessionID": request["sessionID"],
        "senderDeviceID": request["senderDeviceID"],
        "recipientDeviceID": request["recipientDeviceID"],
        "context": context,
        "senderEphemeralPublicKey": b64(raw_of(ephemeral.public_key())),
        "salt": b64(salt),
        "combinedSealedBox": b64(box),
    }
    return {"json": json.dumps(envelope), "binary": b64(binary_form(envelope))}


def open_envelope(request):
    data = unb64(request["envelope"])
    envelope = parse_binary(data) if request["encoding"] == "binary" else json.loads(data.decode("utf-8"))
    expected = request["expected"]
    for field in ("sessionID", "senderDeviceID", "recipientDeviceID", "context"):
        if envelope[field] != expected[field]:
            raise ValueError("%s differs: %r" % (field, envelope[field]))
    if envelope["algorithm"] != ALGORITHM:
        raise ValueError("unexpected algorithm")
    binding = binding_text(envelope["sessionID"], envelope["senderDeviceID"], envelope["recipientDeviceID"],
                           envelope["context"])
    private_key = private_key_from_scalar(unb64(request["privateKey"]))
    ephemeral = public_key_from_raw(unb64(envelope["senderEphemeralPublicKey"]))
    key = message_key(private_key, ephemeral, unb64(envelope["salt"]), binding)
    box = unb64(envelope["combinedSealedBox"])
    plaintext = AESGCM(key).decrypt(box[:12], box[12:], binding)
    return {"plaintext": b64(plaintext)}


def derive_agreement(request):
    stored = unb64(request["storedKey"])
    info = request["info"].encode("ascii") + b"\x00"
    scalar = HKDF(algorithm=hashes.SHA256(), length=32, salt=request["salt"].encode("ascii"), info=info).derive(stored)
    return {"publicKey": b64(raw_of(private_key_from_scalar(scalar).public_key()))}


def main(argv):
    if len(argv) != 4:
        sys.stderr.write(__doc__)
        return 2
    mode, request_path, result_path = argv[1:]
    handlers = {"seal": seal, "open": open_envelope, "derive-agreement": derive_agreement}
    with open(request_path, "r", encoding="utf-8") as request_file:
        request = json.load(request_file)
    try:
        result = handlers[mode](request)
    except Exception as error:  # reported to the test, which prints it
        sys.stderr.write("%s failed: %s: %s\n" % (mode, type(error).__name__, error))
        return 1
    with open(result_path, "w", encoding="utf-8") as result_file:
        json.dump(result, result_file)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
