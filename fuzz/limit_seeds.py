#!/usr/bin/env python3
"""Writes the seeds at and around each size limit into fuzz/corpus/: libFuzzer seldom grows an input that far
by itself. The limits are those of app/relay/include/vyr/relay/framing.hpp and of the store (1 MiB)."""
import json
import pathlib

HEAD_LIMIT = 417_792
TARGET_LIMIT = 65_534
FIELD_LIMIT = 65_533
STORE_LIMIT = 1024 * 1024
AUTHORITY = "127.0.0.1:41234"

corpus = pathlib.Path(__file__).resolve().parent / "corpus"


def seed(harness, name, data):
    (corpus / harness / name).write_bytes(data.encode("latin-1") if isinstance(data, str) else data)


def request(target, *fields, method="GET"):
    lines = [f"{method} {target} HTTP/1.1", f"Host: {AUTHORITY}", *fields]
    return "\r\n".join(lines) + "\r\n\r\n"


def answer(*fields):
    # The first byte says the answer is to a GET, not a HEAD.
    return "\0" + "\r\n".join(["HTTP/1.1 200 OK", *fields, "Content-Length: 0"]) + "\r\n\r\n"


def filled_to(size, make):
    """make(fill) with fields of padding that bring the whole to exactly `size` bytes."""
    bare = len(make([]))
    fields, left = [], size - bare
    while left > 0:
        room = min(FIELD_LIMIT, left - len(f"X-Fill-{len(fields)}: \r\n"))
        fields.append(f"X-Fill-{len(fields)}: " + "f" * room)
        left = size - len(make(fields))
    text = make(fields)
    assert len(text) == size, (len(text), size)
    return text


def at_and_over(harness, name, make, limit):
    seed(harness, f"{name}-at-limit", make(limit))
    seed(harness, f"{name}-over-limit", make(limit + 1))


# The window's requests.
at_and_over("request", "target", lambda n: request("/" + "t" * (n - 1)), TARGET_LIMIT)
at_and_over("request", "absolute-target",
            lambda n: request((lambda s: s + "q" * (n - len(s)))(f"http://{AUTHORITY}/p?")), TARGET_LIMIT)
at_and_over("request", "field-value", lambda n: request("/", "X-Long: " + "v" * n), FIELD_LIMIT)
at_and_over("request", "field-name", lambda n: request("/", "n" * n + ": v"), FIELD_LIMIT)
at_and_over("request", "cookie", lambda n: request("/", "Cookie: " + "a=" + "c" * (n - 2)), FIELD_LIMIT)
at_and_over("request", "head", lambda n: filled_to(n, lambda f: request("/", *f)), HEAD_LIMIT)

# The bastion's answers.
at_and_over("response", "field-value", lambda n: answer("X-Long: " + "v" * n), FIELD_LIMIT)
at_and_over("response", "policy", lambda n: answer("Content-Security-Policy: default-src " + "p" * (n - 12)),
            FIELD_LIMIT)
at_and_over("response", "session-cookie",
            lambda n: answer("Set-Cookie: __Host-vyr_session=" + "s" * (n - 19 - 8) + "; Secure"), FIELD_LIMIT)
# The flag byte in front is no part of the head.
at_and_over("response", "head", lambda n: filled_to(n + 1, lambda f: answer(*f)), HEAD_LIMIT)

# Cookie values: pieces the rewrite renames or drops, at the field limit.
def pieces_to(size, piece):
    text = piece
    while len(text) + len(piece) + 1 <= size:
        text += ";" + piece
    return text + "x" * (size - len(text))


seed("cookies", "semicolons-at-limit", ";" * FIELD_LIMIT)
seed("cookies", "window-sessions-at-limit", pieces_to(FIELD_LIMIT, " vyr_session=1 "))
seed("cookies", "bastion-sessions-at-limit", pieces_to(FIELD_LIMIT, "__Host-vyr_session=2; Secure"))

# Addresses and URLs as long as the longest request target.
seed("target_url", "address-at-limit", "https://bastion.example:8443/" + "a" * (TARGET_LIMIT - 29))
seed("target_url", "host-at-limit", "h" * (TARGET_LIMIT - 6) + ".x:443")
seed("target_url", "idn-host-at-limit", ("\u00e9" * 20 + ".").encode() * (TARGET_LIMIT // 42) + b"example")

# server.json at the store's limit: padded with white space, and one long address.
record = json.dumps({"address": "https://bastion.example", "fingerprint": "AB" * 32, "port": 40000})
seed("store", "padded-at-limit", record + " " * (STORE_LIMIT - len(record)))
seed("store", "padded-over-limit", record + " " * (STORE_LIMIT + 1 - len(record)))
long_record = lambda n: json.dumps({"address": "https://" + "a" * n, "fingerprint": "F", "port": 1})
seed("store", "port-at-limit", json.dumps(["https://bastion.example", "F", 65535]))
seed("store", "port-over-limit", json.dumps(["https://bastion.example", "F", 65536]))
seed("store", "address-at-limit", long_record(STORE_LIMIT - len(long_record(0))))

# Fields that the rewrite grows past the field limit: the policy opened to the relay's origin, every empty
# cookie piece joined with "; ".
seed("request", "cookie-of-semicolons", request("/", "Cookie: " + ";" * 40_000))
seed("response", "policy-grown-past-limit",
     answer("Content-Security-Policy: connect-src 'self'" + " " + "p" * (FIELD_LIMIT - 19 - 1)))
seed("response", "cookie-of-semicolons", answer("Set-Cookie: " + ";" * FIELD_LIMIT))

# Transfer-Encoding fields that the relay joins into one list past the field limit.
seed("request", "codings-joined-past-limit",
     request("/", "Transfer-Encoding: " + "g" * 40_000, "Transfer-Encoding: " + "h" * 30_000 + ", chunked",
             method="POST"))
seed("response", "codings-joined-past-limit",
     answer("Transfer-Encoding: " + "g" * 40_000, "Transfer-Encoding: " + "h" * 30_000 + ", chunked")
     .replace("\r\nContent-Length: 0", ""))
