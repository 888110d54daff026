#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

The seeds follow the vectors of the unit tests: valid frames and frame
sequences, header vectors, sample configurations, white list files and option
lines. Run it again after changing a seed; the files are committed.
"""
import hashlib
import pathlib
import shutil
import struct

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

ROOT = pathlib.Path(__file__).resolve().parent
CORPUS = ROOT / "corpus"

# ---- session: byte 0 is the variant (bit 0 sealed, bit 1 client, bit 2 the
# target seals the Data payloads, bit 3 the input arrives in 7-byte pieces) ---

DATA, WINDOW, PING, GO_AWAY = 0, 1, 2, 3
SYN, ACK, FIN, RST = 1, 2, 4, 8


def frame(kind, flags, sid, length, payload=b""):
    return struct.pack(">BBHII", 0, kind, flags, sid, length) + payload


def data(sid, payload, flags=0):
    return frame(DATA, flags, sid, len(payload), payload)


# The session target's password; the key derivation of the layer.
KEY = hashlib.pbkdf2_hmac("sha1", b"fuzz password", b"173d9d329307cd657310fecb799bcae9", 4096, 32)[:16]


def sealed(sid, plain):
    nonce = struct.pack(">I", sid) + bytes(8)
    return AESGCM(KEY).encrypt(nonce, plain, None)


PLAIN, SEALED, CLIENT, PEER_SEALS, TRICKLE = 0, 1, 2, 4, 8

session = {
    "open_data_close": [PLAIN, frame(WINDOW, SYN, 1, 0), data(1, b"hello"), frame(WINDOW, FIN, 1, 0)],
    "data_with_syn": [PLAIN, data(1, b"GET / HTTP/1.0\r\n\r\n", SYN), frame(WINDOW, 0, 1, 4096)],
    "ping": [PLAIN, frame(PING, SYN, 0, 7), frame(PING, ACK, 0, 3)],
    "go_away_normal": [PLAIN, frame(GO_AWAY, 0, 0, 0), frame(WINDOW, SYN, 1, 0)],
    "go_away_protocol": [PLAIN, frame(GO_AWAY, 0, 0, 1)],
    "go_away_other": [PLAIN, frame(GO_AWAY, 0, 0, 9)],
    "unknown_stream_data": [PLAIN, data(9, bytes([0xAB]) * 100), frame(PING, SYN, 0, 42)],
    "duplicate_syn": [PLAIN, frame(WINDOW, SYN, 1, 0), frame(WINDOW, SYN, 1, 0)],
    "reset": [PLAIN, frame(WINDOW, SYN, 3, 0), data(3, b"x"), frame(WINDOW, RST, 3, 0)],
    "fin_twice": [PLAIN, frame(WINDOW, SYN, 1, 0), frame(WINDOW, FIN, 1, 0), frame(WINDOW, FIN, 1, 0)],
    "bad_version": [PLAIN, bytes([1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0])],
    "bad_type": [PLAIN, bytes([0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0])],
    "cut_header": [PLAIN, bytes([0, 0, 0])],
    "cut_payload": [PLAIN, frame(WINDOW, SYN, 1, 0), frame(DATA, 0, 1, 10, b"abc")],
    "too_big": [PLAIN, frame(WINDOW, SYN, 1, 0), frame(DATA, 0, 1, 5242881)],
    "many_streams": [PLAIN] + [frame(WINDOW, SYN, i, 0) + data(i, b"%d" % i) for i in range(1, 40, 2)],
    # More replies at once than the send queue holds, more opens than the backlog.
    "ping_flood": [PLAIN] + [frame(PING, SYN, 0, i) for i in range(80)],
    "syn_flood": [PLAIN] + [frame(WINDOW, SYN, i, 0) for i in range(1, 2 * 260, 2)],
    # More unsent ping replies than their bound, with streams open so that the
    # replies wait for the writer instead of being written at once.
    "ping_flood_streams": [PLAIN, frame(WINDOW, SYN, 1, 0), frame(WINDOW, SYN, 3, 0)] +
                          [frame(PING, SYN, 0, i) for i in range(200)] + [data(1, b"after")],
    # More live streams than the stream cap; closing one makes room again.
    "syn_over_cap": [PLAIN] + [frame(WINDOW, SYN, i, 0) + data(i, b"x") for i in range(1, 2 * 70, 2)] +
                    [frame(WINDOW, FIN, 1, 0), frame(WINDOW, SYN, 1001, 0), data(1001, b"late")],
    # Credit up to the largest send window, then one byte beyond it.
    "window_overflow": [PLAIN, frame(WINDOW, SYN, 1, 0), frame(WINDOW, 0, 1, 0xFFFFFFFF - 524288),
                        frame(PING, SYN, 0, 1), frame(WINDOW, 0, 1, 1)],
    "window_overflow_client": [CLIENT, frame(WINDOW, ACK, 1, 0xFFFFFFFF)],
    # ACKs for an open the peer reset, for one never made, and a second one.
    "late_ack": [CLIENT, frame(WINDOW, RST, 1, 0), frame(WINDOW, ACK, 1, 0), frame(WINDOW, ACK, 3, 0),
                 frame(WINDOW, ACK, 1, 0)],
    "client_ack_data": [CLIENT, frame(WINDOW, ACK, 1, 0), data(1, b"reply"), frame(WINDOW, 0, 1, 65536),
                        frame(WINDOW, FIN, 1, 0)],
    "client_rst": [CLIENT, frame(WINDOW, RST, 1, 0)],
    "client_server_opens": [CLIENT, frame(WINDOW, SYN, 2, 0), data(2, b"hi"), frame(WINDOW, FIN, 2, 0)],
    "sealed_open_data_close": [SEALED, frame(WINDOW, SYN, 1, 0), data(1, sealed(1, b"hello")),
                               frame(WINDOW, FIN, 1, 0)],
    "sealed_tampered": [SEALED, frame(WINDOW, SYN, 1, 0), data(1, sealed(1, b"ok")),
                        data(1, bytes([sealed(1, b"no")[0] ^ 1]) + sealed(1, b"no")[1:])],
    "sealed_short": [SEALED, frame(WINDOW, SYN, 1, 0), data(1, b"short")],
    "sealed_client": [SEALED | CLIENT, frame(WINDOW, ACK, 1, 0), data(1, sealed(1, b"reply")),
                      frame(WINDOW, FIN, 1, 0)],
    "peer_seals_streams": [SEALED | PEER_SEALS, frame(WINDOW, SYN, 1, 0), data(1, b"hello"), data(1, b""),
                           frame(WINDOW, SYN, 3, 0), data(3, b"x" * 1600), frame(WINDOW, 0, 3, 70000),
                           frame(WINDOW, FIN, 1, 0), frame(WINDOW, FIN, 3, 0)],
    "peer_seals_client": [SEALED | CLIENT | PEER_SEALS, frame(WINDOW, ACK, 1, 0), data(1, b"reply"),
                          frame(WINDOW, 0, 1, 4096), data(1, b"more", FIN)],
}

# ---- tunnel header: byte 0 shapes the connection (bits 0-2 read size, bit 3 reset)

MAPPED_10_0_0_5 = bytes(10) + b"\xff\xff" + bytes([10, 0, 0, 5])
tunnel_header = {
    "ipv4": [0, bytes([1, 10, 0, 0, 5, 0, 22]), b"PQ"],
    "ipv4_bytewise": [1, bytes([1, 255, 255, 255, 255, 0xff, 0xff])],
    "mapped": [0, bytes([2]) + MAPPED_10_0_0_5 + bytes([0, 22])],
    "ipv6_loopback": [3, bytes([2]) + bytes(15) + bytes([1, 0, 80])],
    "ipv6_doc": [0, bytes([2, 0x20, 0x01, 0x0d, 0xb8]) + bytes(11) + bytes([1, 1, 0xbb])],
    "ipv6_two_zero_runs": [0, bytes([2]) + struct.pack(">8H", 0x2001, 0xdb8, 0, 0, 1, 0, 0, 1) + bytes([0, 1])],
    "type_zero": [0, bytes([0, 0, 80])],
    "type_three": [0, bytes([3, 10, 0, 0, 5, 0, 22])],
    "cut_address": [0, bytes([1, 10, 0, 0])],
    "reset_inside": [8 | 1, bytes([1, 10])],
}

# ---- configuration files ----------------------------------------------------

EXAMPLES = ROOT.parent / "examples"
config_json = {
    "full": '{"ServerAddr": "127.0.0.1:8700", "Cipher": "aes-128-gcm", "Password": "pw", "PoolSize": 7, '
            '"Services": [{"LocalAddr": "127.0.0.1:1", "RemoteAddr": "h:2"}, {"LocalAddr": "l", "RemoteAddr": "r"}], '
            '"RedirServerAddr": ":9"}',
    "folded_keys": '{"serveraddr": "a", "CIPHER": "c", "passWord": "p", "poolsize": 3, '
                   '"services": [{"localaddr": "l", "REMOTEADDR": "r"}], "redirserveraddr": "d"}',
    "ignored_nested": '{"Extra": {"deep": [1, {"ServerAddr": "no"}]}, "Extra2": [[[[[]]]]], "ServerAddr": "x"}',
    "trailing_text": '{"ServerAddr": "x"} {"ServerAddr": "y"} not json at all',
    "nulls": '{"ServerAddr": null, "PoolSize": null, "Services": [null, {"LocalAddr": "l", "RemoteAddr": null}]}',
    "pool_size_kinds": '{"PoolSize": -9223372036854775808, "poolsize": 5.0}',
    "escapes": '{"Password": "\\u00e9\\ud83d\\ude00\\n\\"", "Cipher": ""}',
    "wrong_types": '{"Services": {"LocalAddr": "l"}}',
    "cut_short": '{"ServerAddr": "x",',
}
for name in ("server.json", "client.json", "redir.json"):
    config_json["example_" + name[:-5]] = (EXAMPLES / name).read_text()

config_yaml = {
    "full": "server_addr: 127.0.0.1:8700\ncipher: aes-256-gcm\npassword: pw\npool_size: 7\n"
            "services:\n  - local_addr: 127.0.0.1:1\n    remote_addr: h:2\n  - {local_addr: l, remote_addr: r}\n"
            "redir_server_addr: \":9\"\n",
    "documents": "server_addr: a\n---\nserver_addr: b\n...\n",
    "nulls": "server_addr: ~\npool_size: null\nservices:\n  - ~\n  - local_addr: l\npassword:\n",
    "pool_size_forms": "pool_size: 0x10\n",
    "quoted_pool_size": "pool_size: '5'\n",
    "anchors": "base: &b {local_addr: l, remote_addr: r}\nservices: [*b, *b]\npassword: !!str 123\n",
    "block_scalars": "password: |\n  line one\n  line two\ncipher: >-\n  folded\n  text\n",
    "flow_mapping": "{server_addr: x, services: [{local_addr: a}], extra: [1, [2, [3]]]}\n",
    "malformed": "server_addr: [1, 2\n",
    "example_client": (EXAMPLES / "client.yaml").read_text(),
}

whitelist = {
    "two_entries": "10.0.0.5:22\n[2001:db8::1]:443\n",
    "stops_at_empty_line": "10.0.0.5:22\n\n10.0.0.6:22\n",
    "crlf": "10.0.0.5:22\r\n[::1]:80\r\n",
    "no_final_newline": "10.0.0.5:22\n10.0.0.6:22",
    "spaces_and_bare_cr": "10.0.0.5:22 \n10.0.0.6:22\r",
    "duplicates": "10.0.0.5:22\n10.0.0.5:22\n",
    "empty_first_line": "\n10.0.0.5:22\n",
    "long_line": "x" * 4090 + "\n10.0.0.5:22\r\n" + "y" * 300 + "\n",
}

# ---- option lines: arguments separated by NUL bytes --------------------------

flags = {
    "server": ["-m", "s", "-c", "server.json", "-w", "white.list"],
    "client_yaml": ["-m=c", "-y=client.yaml", "-P"],
    "double_dash": ["--m", "r", "--c", "redir.json", "--", "-x"],
    "booleans": ["-P=true", "-v=0", "-P=F"],
    "help": ["-v", "-h"],
    "bad_boolean": ["-P=a\"b\\\n\t\x01"],
    "unknown": ["--verbose=1"],
    "missing_value": ["-P", "-c"],
    "bad_syntax": ["---P"],
    "non_option": ["-m", "c", "run", "-x"],
}


def write(target, name, content):
    d = CORPUS / target
    d.mkdir(parents=True, exist_ok=True)
    (d / name).write_bytes(content)


def main():
    for target in ("session", "tunnel_header", "config_json", "config_yaml", "whitelist", "flags"):
        # Regression inputs (named crash-*) are kept; the seeds are rewritten.
        for f in (CORPUS / target).glob("*"):
            if not f.name.startswith("crash-"):
                f.unlink()
    for name in ("open_data_close", "many_streams", "syn_over_cap", "client_ack_data", "peer_seals_streams", "peer_seals_client"):
        session["trickle_" + name] = [session[name][0] | TRICKLE] + session[name][1:]
    for name, parts in session.items():
        write("session", name, bytes([parts[0]]) + b"".join(parts[1:]))
    for name, parts in tunnel_header.items():
        write("tunnel_header", name, bytes([parts[0]]) + b"".join(parts[1:]))
    for name, text in config_json.items():
        write("config_json", name + ".json", text.encode())
    for name, text in config_yaml.items():
        write("config_yaml", name + ".yaml", text.encode())
    for name, text in whitelist.items():
        write("whitelist", name, text.encode())
    for name, args in flags.items():
        write("flags", name, b"\0".join(a.encode() for a in args))


if __name__ == "__main__":
    main()
