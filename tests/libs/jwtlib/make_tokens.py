#!/usr/bin/env python3
"""Independent token maker for the jwtlib tests (standard library and the
openssl command only).

  make_tokens.py NOW            prints a JSON list of cases around time NOW
  make_tokens.py verify SECRET TOKEN...
                                prints one line per TOKEN: 1 when it is a
                                valid HS256/384/512 token for SECRET, else 0
"""
import base64
import hashlib
import hmac
import json
import os
import subprocess
import sys
import tempfile

SECRET = "s3cr3t-key"
DIGESTS = {"HS256": hashlib.sha256, "HS384": hashlib.sha384, "HS512": hashlib.sha512}


def b64(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64(text: str) -> bytes:
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def seg(obj) -> str:
    return b64(json.dumps(obj, separators=(",", ":")).encode())


def hs(alg, claims, secret=SECRET, header=None, sign_alg=None):
    h = {"alg": alg, "typ": "JWT"} if header is None else header
    signing_input = seg(h) + "." + seg(claims)
    mac = hmac.new(secret.encode(), signing_input.encode(), DIGESTS[sign_alg or alg])
    return signing_input + "." + b64(mac.digest())


def rs256(claims):
    with tempfile.TemporaryDirectory() as d:
        key = os.path.join(d, "key.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                        "rsa_keygen_bits:2048", "-out", key],
                       check=True, capture_output=True)
        signing_input = seg({"alg": "RS256", "typ": "JWT"}) + "." + seg(claims)
        sig = subprocess.run(["openssl", "dgst", "-sha256", "-sign", key],
                             input=signing_input.encode(), check=True,
                             capture_output=True).stdout
        return signing_input + "." + b64(sig)


def cases(now):
    good = {"sub": "u1", "user_profile": "gold", "iat": now - 10, "nbf": now - 10,
            "exp": now + 3600}
    out = []

    def add(name, token, want, secret=SECRET, claims=None):
        out.append({"name": name, "token": token, "secret": secret, "want": want,
                    "claims": claims})

    for alg in ("HS256", "HS384", "HS512"):
        add(alg + " valid", hs(alg, good), "ok", claims=good)
        add(alg + " wrong secret", hs(alg, good, secret="other"), "signature", claims=good)
    add("no time claims", hs("HS256", {"sub": "u1"}), "ok", claims={"sub": "u1"})
    expired = dict(good, exp=now - 10)
    add("expired", hs("HS256", expired), "expired", claims=expired)
    early = dict(good, nbf=now + 3600)
    add("not valid yet", hs("HS384", early), "notyet", claims=early)
    future = dict(good, iat=now + 3600)
    add("issued in the future", hs("HS512", future), "issued", claims=future)
    frac = dict(good, exp=now - 0.5)
    add("fractional expiry passed", hs("HS256", frac), "expired", claims=frac)
    bad_exp = dict(good, exp="tomorrow")
    add("text expiry", hs("HS256", bad_exp), "claims", claims=bad_exp)

    none_in = seg({"alg": "none", "typ": "JWT"}) + "." + seg(good)
    add("alg none unsigned", none_in + ".", "alg", claims=good)
    add("alg none with hmac", none_in + "." +
        b64(hmac.new(SECRET.encode(), none_in.encode(), hashlib.sha256).digest()),
        "alg", claims=good)
    add("alg NONE", seg({"alg": "NONE"}) + "." + seg(good) + ".", "alg", claims=good)
    add("alg lower case", hs("hs256", good, sign_alg="HS256"), "alg", claims=good)
    add("alg missing", hs("HS256", good, header={"typ": "JWT"}), "alg", claims=good)
    add("RS256 header, hmac signature",
        hs("RS256", good, sign_alg="HS256"), "alg", claims=good)
    add("RS256 real", rs256(good), "alg", claims=good)
    add("HS256 header, HS512 signature", hs("HS256", good, sign_alg="HS512"),
        "signature", claims=good)

    valid = hs("HS256", good)
    h, c, s = valid.split(".")
    add("two parts", h + "." + c, "malformed")
    add("four parts", valid + ".x", "malformed")
    add("empty", "", "malformed")
    add("bad base64 header", h[:-1] + "*." + c + "." + s, "malformed")
    add("padded claims", h + "." + c + "=." + s, "malformed")
    add("bad base64 signature", h + "." + c + "." + s[:-2] + "!!", "malformed")
    add("standard alphabet", h + "." + c + "." + s.replace("-", "+").replace("_", "/")
        + ("" if ("-" in s or "_" in s) else "+"), "malformed")
    arr = seg({"alg": "HS256"}) + "." + b64(b"[1,2]")
    add("claims are a list", arr + "." + b64(hmac.new(SECRET.encode(), arr.encode(),
                                                       hashlib.sha256).digest()), "malformed")
    txt = seg({"alg": "HS256"}) + "." + b64(b'"text"')
    add("claims are a text", txt + "." + b64(hmac.new(SECRET.encode(), txt.encode(),
                                                      hashlib.sha256).digest()), "malformed")
    nj = b64(b"{not json") + "." + c
    add("header not json", nj + "." + s, "malformed")
    add("without a secret", valid, "unverifiable", secret=None, claims=good)
    add("with an empty secret", valid, "unverifiable", secret="", claims=good)
    return out


def verify(token, secret):
    h, c, s = token.split(".")
    alg = json.loads(unb64(h))["alg"]
    mac = hmac.new(secret.encode(), (h + "." + c).encode(), DIGESTS[alg]).digest()
    return hmac.compare_digest(mac, unb64(s))


if __name__ == "__main__":
    if sys.argv[1] == "verify":
        for token in sys.argv[3:]:
            print(1 if verify(token, sys.argv[2]) else 0)
        sys.exit(0)
    json.dump(cases(int(sys.argv[1])), sys.stdout)
