#!/usr/bin/env python3
"""An independent peer of paired-request signatures and of the Mac's answer signatures.

Written from the text layouts alone on top of the `cryptography` package, so a fault that our own
signer and verifier would share (a wrong line, order, label, hash or encoding) shows here.

Usage: paired_request_peer.py MODE REQUEST.json RESULT.json
  sign-request     sign a request as the phone does; answer the five signature headers
  verify-response  check the Mac's signature on a sealed answer (JSON envelope form) against the
                   request it answers and the answer's status, Content-Range and ETag
Labels are passed in the request. Byte values travel as standard base64. Any failure exits with
status 1 and a message on stderr.
"""

import base64
import hashlib
import json
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec

BOUND_HEADERS = ("range", "if-range", "x-kestrova-base-content-hash", "x-kestrova-upload-offset",
                 "x-kestrova-upload-total-bytes", "x-kestrova-upload-content-hash")


def b64(data):
    return base64.b64encode(data).decode("ascii")


def unb64(text):
    return base64.b64decode(text.encode("ascii"), validate=True)


def sha256(data):
    return hashlib.sha256(data).digest()


def lines(*parts):
    return "\n".join(parts).encode("utf-8")


def public_key_from_raw(raw):
    if len(raw) != 64:
        raise ValueError("public key must be 64 raw bytes")
    return ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), b"\x04" + raw)


def sign_request(request):
    key = ec.derive_private_key(int.from_bytes(unb64(request["privateKey"]), "big"), ec.SECP256R1())
    body_hash = sha256(unb64(request["body"])).hex()
    timestamp = str(request["timestamp"])
    canonical = lines(request["label"], request["method"].upper(), request["target"], str(request["sequence"]),
                      timestamp, body_hash, request["deviceID"])
    signature = key.sign(canonical, ec.ECDSA(hashes.SHA256()))
    return {"headers": {
        "X-Kestrova-Auth": "paired-v1",
        "X-Kestrova-Auth-Device-ID": request["deviceID"],
        "X-Kestrova-Auth-Timestamp": timestamp,
        "X-Kestrova-Auth-Body-SHA256": body_hash,
        "X-Kestrova-Auth-Signature": b64(signature),
    }}


def trimmed(value):
    return value.strip(" \t")


def binding_digest(label, request):
    headers = {name.lower(): value for name, value in request["headers"].items()}
    bound = ["%s:%s" % (name, trimmed(headers.get(name, ""))) for name in BOUND_HEADERS]
    text = lines(label, request["method"].upper(), request["target"], str(request["sequence"]),
                 trimmed(headers.get("x-kestrova-auth-timestamp", "")), sha256(unb64(request["body"])).hex(),
                 headers["x-kestrova-session-id"], headers["x-kestrova-sender-device-id"],
                 headers["x-kestrova-recipient-device-id"], *bound)
    return sha256(text)


def sealed_digest(label, envelope):
    context = envelope["context"]
    text = lines(label, envelope["algorithm"], envelope["sessionID"], envelope["senderDeviceID"],
                 envelope["recipientDeviceID"], context["method"], context["path"], context["contentType"],
                 str(context["sequenceNumber"]), envelope["senderEphemeralPublicKey"], envelope["salt"],
                 sha256(unb64(envelope["combinedSealedBox"])).hex())
    return sha256(text)


def verify_response(request):
    labels = request["labels"]
    envelope = json.loads(request["envelope"])
    answer = request["response"]
    headers = {name.lower(): value for name, value in answer["headers"].items()}
    signed = lines(labels["signature"], binding_digest(labels["binding"], request["request"]).hex(),
                   str(answer["status"]), str(request["request"]["sequence"]),
                   sealed_digest(labels["sealed"], envelope).hex(),
                   trimmed(headers.get("content-range", "")), trimmed(headers.get("etag", "")))
    raw = unb64(request["macIdentityPublicKey"])
    valid = envelope.get("envelopeVersion") == 2
    try:
        public_key_from_raw(raw).verify(unb64(envelope["macSignature"]), signed, ec.ECDSA(hashes.SHA256()))
    except InvalidSignature:
        valid = False
    return {"valid": valid, "keyID": sha256(raw)[:16].hex()}


def main(argv):
    if len(argv) != 4:
        sys.stderr.write(__doc__)
        return 2
    mode, request_path, result_path = argv[1:]
    handlers = {"sign-request": sign_request, "verify-response": verify_response}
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
