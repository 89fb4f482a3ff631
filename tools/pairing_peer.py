#!/usr/bin/env python3
"""An independent peer of the pair request and the pair answer.

Written from the canonical text layouts alone on top of the `cryptography` package, so a fault that
our own builder and checker would share (a wrong line, order, label, hash or encoding) shows here.

Usage: pairing_peer.py MODE REQUEST.json RESULT.json
  check-request  check the proof (HMAC-SHA256 keyed with the code) and the device signature of a
                 pair request; answers {"proofValid", "signatureValid", "requestDigest"}
  sign-response  sign the Mac's answer to a pair request with a given identity key; answers the
                 answer's JSON object
Labels are passed in the request. Byte values travel as standard base64. Any failure exits with
status 1 and a message on stderr.
"""

import base64
import hashlib
import hmac
import json
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec


def b64(data):
    return base64.b64encode(data).decode("ascii")


def unb64(text):
    return base64.b64decode(text.encode("ascii"), validate=True)


def lines(*parts):
    return "\n".join(parts).encode("utf-8")


def canonical_request(label, request):
    return lines(label, request["macDeviceID"], request["deviceID"], request["displayName"], request["platform"],
                 request["signingPublicKey"], request["agreementPublicKey"])


def public_key_from_raw(raw):
    if len(raw) != 64:
        raise ValueError("public key must be 64 raw bytes")
    return ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), b"\x04" + raw)


def check_request(task):
    request = task["request"]
    canonical = canonical_request(task["requestLabel"], request)
    expected_proof = hmac.new(unb64(task["code"]), canonical, hashlib.sha256).digest()
    proof_valid = hmac.compare_digest(unb64(request["proof"]), expected_proof)
    signature_valid = True
    try:
        public_key_from_raw(unb64(request["signingPublicKey"])).verify(
            unb64(request["signature"]), canonical, ec.ECDSA(hashes.SHA256()))
    except InvalidSignature:
        signature_valid = False
    return {"proofValid": proof_valid, "signatureValid": signature_valid,
            "requestDigest": hashlib.sha256(canonical).hexdigest()}


def sign_response(task):
    request = task["request"]
    key = ec.derive_private_key(int.from_bytes(unb64(task["macIdentityPrivateKey"]), "big"), ec.SECP256R1())
    raw = key.public_key().public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)[1:]
    answer = {
        "type": "kestrova-pair-response-v2",
        "status": "paired",
        "macDeviceID": task["macDeviceID"],
        "macDisplayName": task["macDisplayName"],
        "deviceID": request["deviceID"],
        "sessionID": task["sessionID"],
        "pairedAt": int(task["pairedAt"]),
        "requestDigest": hashlib.sha256(canonical_request(task["requestLabel"], request)).hexdigest(),
        "macIdentityKeyID": hashlib.sha256(raw).digest()[:16].hex(),
    }
    signed = lines(task["responseLabel"], answer["status"], answer["macDeviceID"], answer["macDisplayName"],
                   answer["deviceID"], answer["sessionID"], str(answer["pairedAt"]), answer["requestDigest"])
    answer["signature"] = b64(key.sign(signed, ec.ECDSA(hashes.SHA256())))
    return answer


def main(argv):
    if len(argv) != 4:
        sys.stderr.write(__doc__)
        return 2
    mode, request_path, result_path = argv[1:]
    handlers = {"check-request": check_request, "sign-response": sign_response}
    with open(request_path, "r", encoding="utf-8") as request_file:
        task = json.load(request_file)
    try:
        result = handlers[mode](task)
    except Exception as error:  # reported to the test, which prints it
        sys.stderr.write("%s failed: %s: %s\n" % (mode, type(error).__name__, error))
        return 1
    with open(result_path, "w", encoding="utf-8") as result_file:
        json.dump(result, result_file, ensure_ascii=False)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
