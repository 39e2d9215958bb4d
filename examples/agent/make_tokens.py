#!/usr/bin/env python3
"""Writes the example client tokens customer.jwt and admin.jwt next to this script.

The tokens are HS256 JSON Web Tokens built with the standard library only, so they do not
depend on the agent's own token code. They are signed with the example secret below, which is
public and good for nothing but this example: a real deployment sets its own secret in the
TARVO_SIDECAR_JWT_SECRET environment variable and issues its tokens from its identity provider.

Usage: python3 make_tokens.py [--secret SECRET] [--out DIR]
"""

import argparse
import base64
import hashlib
import hmac
import json
import os

EXAMPLE_SECRET = "example-secret"

# Issued 2026-01-01T00:00:00Z, valid until 2100-01-01T00:00:00Z, so that the committed tokens
# keep working in tests and demos.
ISSUED_AT = 1767225600
EXPIRES_AT = 4102444800

TOKENS = {
    "customer.jwt": {
        "sub": "usr_1001",
        "user_profile": "customer",
        "user_roles": ["customer"],
    },
    "admin.jwt": {
        "sub": "usr_0007",
        "user_profile": "admin",
        "user_roles": ["admin"],
    },
}


def b64url(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def encode_part(value: dict) -> str:
    # Compact and with sorted keys, so that the same claims always give the same token.
    return b64url(json.dumps(value, separators=(",", ":"), sort_keys=True).encode("utf-8"))


def make_token(claims: dict, secret: str) -> str:
    header = {"alg": "HS256", "typ": "JWT"}
    signing_input = encode_part(header) + "." + encode_part(claims)
    signature = hmac.new(secret.encode("utf-8"), signing_input.encode("ascii"), hashlib.sha256)
    return signing_input + "." + b64url(signature.digest())


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--secret", default=EXAMPLE_SECRET)
    parser.add_argument("--out", default=os.path.dirname(os.path.abspath(__file__)))
    args = parser.parse_args()
    for name, subject_claims in TOKENS.items():
        claims = dict(subject_claims, iat=ISSUED_AT, exp=EXPIRES_AT)
        path = os.path.join(args.out, name)
        with open(path, "w", encoding="ascii") as f:
            f.write(make_token(claims, args.secret))
        print(path)


if __name__ == "__main__":
    main()
