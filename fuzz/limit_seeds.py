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


# The exchange harness: the window's part first, then a bastion's per forwarded request, in the input format
# described at the top of fuzz/exchange.cpp. Its limits are those of size above, the bulk threshold of the
# answer's body (app/relay/src/bulk.hpp), and the limits of time of closing (window.hpp, exchange.hpp).
LOCAL_AUTHORITY = "127.0.0.1:40000"
BULK_THRESHOLD = 1024 * 1024
BODY_CHUNK = 64 * 1024
LINGER_IDLE = 5
LINGER_TOTAL = 30
CLOSE_NOTIFY_LIMIT = 5
AT_ONCE, WAITS, FAILS, WAITS_THEN_FAILS = range(4)  # how the relay's shutdown of a peer's connection goes
MAX_GATE = 63 * 8  # past anything the relay writes for a refusal: the segment waits for the peer's step


def segment(text, gate=0, close=False, cut=False):
    """A segment that comes once the relay has written `gate` bytes to the peer; `close` and `cut` end the
    peer's sending behind it."""
    data = text.encode("latin-1") if isinstance(text, str) else text
    assert gate % 8 == 0 and gate <= MAX_GATE and b"\xfe" not in data and b"\xff" not in data
    return bytes([gate // 8 | (0x40 if close else 0) | (0x80 if cut else 0)]) + data


def part(*segments, shutdown=AT_ONCE, step=0, limits_first=False):
    """One peer: its segments, how the relay's shutdown of it goes, how many seconds it takes to go on once
    the relay waits on it, and whether a limit expiring at that instant comes first."""
    assert 0 <= step < 32
    options = shutdown | step << 2 | (0x80 if limits_first else 0)
    assert options != 0xFE
    return (b"\xff" + bytes([options]) if options else b"") + b"\xff".join(segments)


def exchange_seed(name, *parts):
    seed("exchange", name, b"\xfe".join(parts))


def window_request(method, target, *fields, body=""):
    return "\r\n".join([f"{method} {target} HTTP/1.1", f"Host: {LOCAL_AUTHORITY}", *fields]) + "\r\n\r\n" + body


def bastion_answer(status, *fields, body=""):
    return "\r\n".join([f"HTTP/1.1 {status}", *fields]) + "\r\n\r\n" + body


# Early answers whose rewrite reaches the field limit: the bastion answers the head of an upload the window
# then stops sending. The window stays silent past the idle limit (its step is longer), so only the lingering
# close ends its connection, and it must have had the whole answer first: the bastion's at the limit, the
# relay's error page past it.
upload_head = window_request("POST", "/up", "Content-Length: 100000", body="x" * 100)
for name, cookie in [("at-limit", "x" + ";" * ((FIELD_LIMIT - 1) // 2)),
                     ("over-limit", "xx" + ";" * ((FIELD_LIMIT - 1) // 2))]:
    # Each empty piece between two ';' comes out as "; ".
    exchange_seed(f"early-answer-cookie-{name}",
                  part(segment(upload_head), step=LINGER_IDLE + 1),
                  part(segment(bastion_answer("200 OK", "Set-Cookie: " + cookie, "Content-Length: 2", body="ok"))))
# The codings of two Transfer-Encoding fields joined into one list: `a`, ", ", `b` and ", chunked".
codings_first = 40_000
for name, shutdown, extra in [("at-limit", WAITS, 0), ("over-limit", FAILS, 1)]:
    codings_second = FIELD_LIMIT - codings_first - len(", ") - len(", chunked") + extra
    exchange_seed(f"early-answer-codings-{name}",
                  part(segment(upload_head), shutdown=shutdown, step=LINGER_IDLE + 1),
                  part(segment(bastion_answer("200 OK", "Transfer-Encoding: " + "g" * codings_first,
                                              "Transfer-Encoding: " + "h" * codings_second + ", chunked",
                                              body="2\r\nok\r\n0\r\n\r\n"))))

# A request head at the head limit is forwarded; one byte past it is refused (431) and lingered on.
for name, size in [("at-limit", HEAD_LIMIT), ("over-limit", HEAD_LIMIT + 1)]:
    exchange_seed(f"request-head-{name}",
                  part(segment(filled_to(size, lambda f: window_request("GET", "/", *f)))),
                  part(segment(bastion_answer("200 OK", "Content-Length: 2", body="ok"))))

# A request cookie whose rewrite reaches the field limit is forwarded; one past it is refused.
for name, cookie in [("at-limit", "x" + ";" * ((FIELD_LIMIT - 1) // 2)),
                     ("over-limit", "xx" + ";" * ((FIELD_LIMIT - 1) // 2))]:
    exchange_seed(f"request-cookie-{name}",
                  part(segment(window_request("GET", "/", "Cookie: " + cookie))),
                  part(segment(bastion_answer("200 OK", "Content-Length: 2", body="ok"))))

# Bodies past the bulk threshold, in pieces of a read's size: an answer framed by its length, whose bastion
# holds its TLS close past the close-notify limit; a chunked one, whose bastion reads it just at the limit;
# an upload the bastion answers early.
big = BULK_THRESHOLD + 2 * BODY_CHUNK
pieces = lambda text, size: [text[i:i + size] for i in range(0, len(text), size)]
exchange_seed("answer-length-past-bulk-threshold",
              part(segment(window_request("GET", "/big"))),
              part(*[segment(piece) for piece in pieces(bastion_answer("200 OK", f"Content-Length: {big}",
                                                                        body="b" * big), 4 * BODY_CHUNK)],
                   shutdown=WAITS, step=CLOSE_NOTIFY_LIMIT + 1))
chunks = "".join(f"{BODY_CHUNK:x}\r\n" + "c" * BODY_CHUNK + "\r\n" for _ in range(big // BODY_CHUNK)) + "0\r\n\r\n"
exchange_seed("answer-chunked-past-bulk-threshold",
              part(segment(window_request("GET", "/big"))),
              part(*[segment(piece) for piece in pieces(bastion_answer("200 OK", "Transfer-Encoding: chunked",
                                                                        body=chunks), 4 * BODY_CHUNK)],
                   shutdown=WAITS, step=CLOSE_NOTIFY_LIMIT))
exchange_seed("upload-past-bulk-threshold",
              part(*[segment(piece) for piece in pieces(window_request("PUT", "/big", f"Content-Length: {big}",
                                                                        body="u" * big), 4 * BODY_CHUNK)]),
              part(segment(bastion_answer("201 Created", "Content-Length: 0"), gate=MAX_GATE)))

# The limits of time, each reached just in time (the peer goes on at the instant the limit expires, and comes
# first) and just too late (the limit comes first). The lingering close after a refusal: the window sends the
# rest of its body a step after each read, then stays open; or it keeps sending a byte every few seconds, past
# the total limit.
refused = window_request("POST", "/", "Host: elsewhere", "Content-Length: 40", body="b" * 10).replace(
    f"Host: {LOCAL_AUTHORITY}\r\n", "")
for name, late in [("at-limit", False), ("past-limit", True)]:
    exchange_seed(f"linger-idle-{name}",
                  part(segment(refused), segment("b" * 10, gate=MAX_GATE), step=LINGER_IDLE, limits_first=late))
    steps = 3
    exchange_seed(f"linger-total-{name}",
                  part(segment(refused), *[segment("b", gate=MAX_GATE)] * (LINGER_TOTAL // steps + 2),
                       step=steps, limits_first=late))
    # The bastion's TLS close after a sound exchange.
    exchange_seed(f"close-notify-{name}",
                  part(segment(window_request("GET", "/"))),
                  part(segment(bastion_answer("200 OK", "Content-Length: 2", body="ok")),
                       shutdown=WAITS, step=CLOSE_NOTIFY_LIMIT, limits_first=late))

# Shutdowns that wait for the peer to read, or fail: the window's in a lingering close, the bastion's TLS close,
# and both in a tunnel.
for name, shutdown in [("waits", WAITS), ("fails", FAILS), ("waits-then-fails", WAITS_THEN_FAILS)]:
    exchange_seed(f"window-shutdown-{name}",
                  part(segment(refused), segment("b" * 30, gate=MAX_GATE), shutdown=shutdown, step=1))
    exchange_seed(f"close-notify-{name}",
                  part(segment(window_request("GET", "/"))),
                  part(segment(bastion_answer("200 OK", "Content-Length: 2", body="ok")), shutdown=shutdown, step=1))
    exchange_seed(f"tunnel-shutdown-{name}",
                  part(segment(window_request("GET", "/ws", "Connection: Upgrade", "Upgrade: websocket")),
                       segment("to the bastion", gate=MAX_GATE, close=True), shutdown=shutdown, step=2),
                  part(segment(bastion_answer("101 Switching Protocols", "Connection: Upgrade",
                                              "Upgrade: websocket")),
                       segment("to the window", gate=MAX_GATE, close=True), shutdown=shutdown, step=1))
