#!/usr/bin/python3
"""A scripted SSH server for the client's tests: plays a device on an
inherited socket and sends what OpenSSH's sshd never sends (a password
change request, a login banner, a success answer to a keep-alive, a refused
subsystem, a channel confirmation without window, zlib packets).

usage: ssh_scripted_peer.py FD HOST_KEY_FILE SCENARIO PASSWORD
  change   - zlib only; banner; password login through a change request
             (granted only when old and new password both equal PASSWORD);
             keep-alives answered with success; "netconf" echoes its data
  channels - password login; plain sessions confirmed with window 0 and
             maximum packet 32768; the "netconf" subsystem is refused
  flood:N:D:T:Z[:K] - password login; once the client writes on its
             "netconf" channel, N data messages of D bytes each followed by
             T bytes behind the data string (zlib only when Z is 1), then
             the channel is closed. K 1: the data bytes are the stream
             sha256(0) sha256(1) ... of the big-endian counter (no deflate
             shrinks it), each message going on where the last one stopped;
             K 2: the same as extended data of type 1
  hold:D   - password login; keep-alives answered; on each "netconf"
             channel the client's "send" makes the device send D bytes on
             it, and "burst A B" D bytes on channel A, then D bytes on
             channel B, then the close of B (channels by the client's
             numbers), "alive N" N keep-alive answers (REQUEST_SUCCESS)
             nobody asked for, "window A" the device's send window on
             channel A as decimal text, "stall" the answer "stalled" and
             then, at the next global request, a device that reads
             nothing more until it gets SIGUSR1, "mute" a channel that
             reads nothing more (its window is used up) and is closed by
             the device at SIGUSR1. Channel n's bytes are (n + 7 * i) % 251
             for i = 0...
"""
import hashlib
import signal
import socket
import sys
import threading

import paramiko
from paramiko.auth_handler import AuthHandler
from paramiko.common import (AUTH_FAILED, AUTH_SUCCESSFUL, MSG_USERAUTH_REQUEST,
                             OPEN_SUCCEEDED)
from paramiko.message import Message

MSG_USERAUTH_PASSWD_CHANGEREQ = 60

fd, key_file, scenario, expected = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
flood = None
hold = None
if scenario.startswith("hold:"):
    hold = int(scenario.split(":")[1])
    scenario = "hold"
elif scenario.startswith("flood:"):
    flood = [int(v) for v in scenario.split(":")[1:]]
    flood += [0] * (5 - len(flood))
    scenario = "flood"

original_userauth = AuthHandler._server_handler_table[MSG_USERAUTH_REQUEST]


def userauth(handler, m):
    """Password requests of the "change" scenario: the first is answered
    with a change request, the change itself is checked here."""
    if scenario == "change":
        username = m.get_text()
        service = m.get_text()
        method = m.get_text()
        if method == "password" and service == "ssh-connection":
            change = m.get_boolean()
            old = m.get_binary().decode()
            if not change:
                reply = Message()
                reply.add_byte(bytes([MSG_USERAUTH_PASSWD_CHANGEREQ]))
                reply.add_string("password expired")
                reply.add_string("")
                handler.transport._send_message(reply)
                return
            new = m.get_binary().decode()
            ok = old == expected and new == expected
            handler.auth_username = username
            handler._send_auth_result(username, "password",
                                      AUTH_SUCCESSFUL if ok else AUTH_FAILED)
            return
        m.rewind()
    return original_userauth(handler, m)


AuthHandler._server_handler_table[MSG_USERAUTH_REQUEST] = userauth


def flood_channel(channel):
    """Waits for the client's first bytes (its channel is open by then),
    then sends the data messages as they stand on the wire."""
    channel.recv(16)
    count, data, trailing, kind = flood[0], flood[1], flood[2], flood[4]
    stream = b"".join(hashlib.sha256(n.to_bytes(4, "big")).digest()
                      for n in range((count * data + 31) // 32)) if kind else b""
    for i in range(count):
        m = Message()
        m.add_byte(bytes([95 if kind == 2 else 94]))
        m.add_int(channel.remote_chanid)
        if kind == 2:
            m.add_int(1)
        m.add_string(stream[i * data:(i + 1) * data] if kind else bytes([0x61 + i % 26]) * data)
        m.add_bytes(bytes(trailing))
        channel.transport._send_user_message(m)
    channel.close()


held = {}  # the client's channel number -> the device's channel
stalling = threading.Event()
resumed = threading.Event()
signal.signal(signal.SIGUSR1, lambda *_: resumed.set())


def pattern(number, length):
    return bytes((number + 7 * i) % 251 for i in range(length))


def hold_channel(channel):
    """Carries out the client's commands, one per message."""
    while True:
        command = channel.recv(64)
        if not command:
            return
        words = command.split()
        if words[0] == b"send":
            channel.sendall(pattern(channel.remote_chanid, hold))
        elif words[0] == b"burst":
            first, second = held[int(words[1])], held[int(words[2])]
            first.sendall(pattern(first.remote_chanid, hold))
            second.sendall(pattern(second.remote_chanid, hold))
            second.close()
        elif words[0] == b"stall":
            stalling.set()
            channel.sendall(b"stalled")
        elif words[0] == b"mute":
            resumed.wait()
            channel.close()
            return
        elif words[0] == b"window":
            channel.sendall(str(held[int(words[1])].out_window_size).encode())
        elif words[0] == b"alive":
            for _ in range(int(words[1])):
                m = Message()
                m.add_byte(bytes([81]))
                channel.transport._send_user_message(m)


def echo(channel):
    while True:
        data = channel.recv(65536)
        if not data:
            break
        channel.sendall(data)
    channel.close()


class Server(paramiko.ServerInterface):
    def get_allowed_auths(self, username):
        return "password"

    def check_auth_password(self, username, password):
        return AUTH_SUCCESSFUL if password == expected else AUTH_FAILED

    def check_channel_request(self, kind, chanid):
        # The client sends the type with its terminating zero byte.
        return OPEN_SUCCEEDED if kind.rstrip("\0") == "session" else 1

    def check_channel_subsystem_request(self, channel, name):
        if scenario == "hold" and name == "netconf":
            held[channel.remote_chanid] = channel
            threading.Thread(target=hold_channel, args=(channel,), daemon=True).start()
            return True
        if scenario == "flood" and name == "netconf":
            threading.Thread(target=flood_channel, args=(channel,), daemon=True).start()
            return True
        if scenario != "change" or name != "netconf":
            return False
        threading.Thread(target=echo, args=(channel,), daemon=True).start()
        return True

    def check_global_request(self, kind, msg):
        # Runs on the transport's own thread: while it waits, nothing more
        # is read from the connection.
        if stalling.is_set():
            resumed.wait()
        return True

    def get_banner(self):
        return ("welcome to the scripted device\r\n", "") if scenario == "change" else (None, None)


sock = socket.socket(fileno=fd)
if scenario == "channels":
    transport = paramiko.Transport(sock, default_window_size=0, default_max_packet_size=32768)
else:
    transport = paramiko.Transport(sock)
    if scenario == "change" or (scenario == "flood" and flood[3] == 1):
        transport._preferred_compression = ("zlib",)
transport._preferred_keys = ("ssh-rsa",)
transport.add_server_key(paramiko.RSAKey(filename=key_file))
transport.start_server(server=Server())
# Accepted channels are kept: a dropped channel object closes its channel.
channels = []
while transport.is_active():
    channel = transport.accept(1)
    if channel is not None:
        channels.append(channel)
