#!/usr/bin/env python3
"""Writes the seed corpora in fuzz/corpus/: a few small valid inputs per target."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def _table():
    t = []
    for top in range(256):
        r = top << 24
        for _ in range(8):
            r = ((r << 1) ^ 0x04C11DB7) if r & 0x80000000 else (r << 1)
            r &= 0xFFFFFFFF
        t.append(r)
    return t


TABLE = _table()


def block(b):
    if len(b) < 4:
        return 0
    reg = ~((b[0] << 24) | (b[1] << 16) | (b[2] << 8) | b[3]) & 0xFFFFFFFF
    for x in b[4:]:
        reg = (((reg << 8) | x) & 0xFFFFFFFF) ^ TABLE[reg >> 24]
    return ~reg & 0xFFFFFFFF


def msg(type_, id_=0, payload=b""):
    head = struct.pack("<HHI", type_, 12 + len(payload), id_)
    s = (block(head) + (block(payload) if payload else 0)) & 0xFFFFFFFF
    return head + struct.pack("<I", s) + payload


def name(n):
    return n.encode().ljust(16, b"\0")


LOGIN = msg(1, 0, name("racer") + struct.pack("<IHH", 9, 5000, 0) + bytes(8))
CHAT_CREATE = msg(8, 0, name("lobby"))
CHAT_TEXT = msg(14, 0, b"hello all\0\0\0")
GAME_CREATE = msg(18, 0, name("race") + bytes([0, 4, 0, 0, 0, 0, 0, 1]))
HIGH = bytearray(msg(7, 0, bytes(460)))
struct.pack_into("<I", HIGH, 12, 61000)
HIGH[44:60] = name("racer")
HIGH[172] = 3
HIGH[348:358] = b"fast lap\0\0"
HIGH = msg(7, 0, bytes(HIGH[12:]))


def write(target, fname, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, fname), "wb") as f:
        f.write(data)


# tcp_reassembly: a cut byte, then a stream of messages.
write("tcp_reassembly", "login", b"\x05" + LOGIN)
write("tcp_reassembly", "three_small_cuts", b"\x81" + CHAT_CREATE + CHAT_TEXT + msg(2))
write("tcp_reassembly", "high_scores", b"\x10" + HIGH + msg(11))

# datagram_split: one datagram.
write("datagram_split", "two_and_stray", msg(36, 7, bytes(20)) + msg(2, 7) + b"\x01\x02\x03\x04\x05")
write("datagram_split", "ping", msg(2, 3))

# dispatcher: selector byte, then a message (0x80: known id, 0x40: a tick).
write("dispatcher", "chat_create", b"\x00" + CHAT_CREATE + b"\x40" + CHAT_TEXT)
write("dispatcher", "join_and_talk", b"\x80" + msg(10, 1) + b"\x82" + msg(10, 2) + b"\x02" + CHAT_TEXT)
write("dispatcher", "game_flow",
      b"\x00" + GAME_CREATE + b"\x80" + msg(20, 3) + b"\x03" + msg(28, 0, b"\x04\0\0\0")
      + b"\x03" + msg(29) + b"\x40" + msg(30, 0, b"\0\0\x02\0") + b"\x46" + msg(31) + b"\x57" + msg(31)
      + b"\x06" + msg(34, 0, struct.pack("<IIIff", 0, 60000, 20000, 1.0, 0.5)))
write("dispatcher", "high_scores", b"\x01" + HIGH + b"\x80" + msg(10, 1))
write("dispatcher", "kick_ping", b"\x83" + msg(38, 5) + b"\x00" + msg(2, 9) + b"\x70" + msg(2))

# config_reader: configuration text.
write("config_reader", "settings",
      b"TCP_Port:2048\r\nUDP_Port:2049\r\nNbPlayers:64\r\nNbGames:16\r\nNbChats:16\r\n"
      b"Command_paquets_per_sec:10\r\nDynamix_paquets_per_sec:20\r\n"
      b"client_UDP_time_out:5000\r\nUDP_time_out:10000\r\n")
write("config_reader", "info_list",
      b"NbChats:8\r\ninfo_Chat_list_nb:2\r\ninfo_Chat_list_start:\r\n"
      b"News,en,news.txt\r\nNouvelles,fr,a.txt\r\ninfo_Chat_list_end:\r\n")

# infochat_loader: content files.
write("infochat_loader", "lines", b"Welcome to the server\r\nRaces every evening\r\n\r\nHave fun\r\n")
write("infochat_loader", "report",
      b"NORMAL MODE\r\nRACE 1 : 1:01:00 on Comet : 'racer' (fast lap)\r\n \r\nREVERSE MODE\r\n")

# records: a high-score report, then a room: shape byte, four names,
# vehicles, results (time, best lap, two floats each), settings, points.
room = bytes([2]) + name("alpha") + name("beta") + name("gamma") + name("delta") + bytes([4, 9, 0, 0])
room += struct.pack("<IIff", 65000, 21000, 1.0, 0.0) + struct.pack("<IIff", 0, 0, 0.5, 0.2) + bytes(32)
room += bytes([0, 8, 0, 1]) + bytes([3, 1, 0, 0])
write("records", "report", HIGH)
write("records", "report_and_race", HIGH + room)
