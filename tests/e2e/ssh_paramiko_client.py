"""Paramiko scenarios against the SSH port, run by the interpreter that has Debian's paramiko.

    python3 ssh_paramiko_client.py <scenario> [port]

Prints one JSON object: what the client saw at each step.
"""
import json
import socket
import sys
import time
import warnings

warnings.filterwarnings("ignore")
import paramiko  # noqa: E402


def connect(port):
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    t = paramiko.Transport(sock)
    t.start_client(timeout=10)
    return t


def attempt(fn):
    """The outcome of one authentication call, as text."""
    try:
        fn()
        return {"outcome": "accepted"}
    except paramiko.BadAuthenticationType as e:
        return {"outcome": "refused", "allowed": list(e.allowed_types)}
    except paramiko.AuthenticationException:
        return {"outcome": "refused"}
    except (paramiko.SSHException, EOFError, OSError) as e:
        return {"outcome": "error", "error": repr(e)}


def none_then_password(port):
    t = connect(port)
    out = {"none": attempt(lambda: t.auth_none("tw_bob"))}
    out["password"] = attempt(lambda: t.auth_password("tw_bob", "Winter2024!"))
    # The connection closes once the credential is captured: a further attempt finds it gone.
    time.sleep(0.5)
    out["again"] = attempt(lambda: t.auth_password("tw_bob", "second-guess"))
    out["active_after"] = t.is_active()
    t.close()
    return out


def keyboard_interactive(port):
    t = connect(port)
    prompts = []

    def handler(title, instructions, fields):
        prompts.append([title, instructions, [f[0] for f in fields]])
        return ["x" for _ in fields]

    out = {"kbdint": attempt(lambda: t.auth_interactive("tw_carol", handler))}
    out["prompts"] = prompts
    t.close()
    return out


def bad_signature_then_password(port):
    """A signed public-key request whose signature does not verify, then a password."""
    key = paramiko.RSAKey.generate(2048)
    impostor = paramiko.RSAKey.generate(2048)
    # Offer `key` but produce the signature with `impostor`'s private half.
    key.sign_ssh_data = lambda data, algorithm=None: impostor_sign(impostor, data, algorithm)
    t = connect(port)
    # libssh drops a request whose signature fails without answering it; the client's own wait
    # ends the attempt, kept short here.
    t.auth_timeout = 3
    out = {"publickey": attempt(lambda: t.auth_publickey("tw_eve", key))}
    t.auth_timeout = 30
    out["password"] = attempt(lambda: t.auth_password("tw_eve", "after-bad-signature"))
    t.close()
    return out


def impostor_sign(impostor, data, algorithm):
    try:
        return impostor.sign_ssh_data(data, algorithm)
    except TypeError:
        return impostor.sign_ssh_data(data)


def empty_user(port):
    t = connect(port)
    out = {"password": attempt(lambda: t.auth_password("", "blank-user"))}
    t.close()
    return out


def host_key(port):
    t = connect(port)
    k = t.get_remote_server_key()
    out = {"type": k.get_name(), "key": k.get_base64(), "version": t.remote_version}
    t.close()
    return out


def kex_then_silent(port):
    """Key exchange done, then nothing: how long the server keeps the connection."""
    start = time.monotonic()
    t = connect(port)
    kex_done = time.monotonic() - start
    while t.is_active() and time.monotonic() - start < 50:
        time.sleep(0.1)
    out = {"kex_done": kex_done, "closed_after": time.monotonic() - start, "active": t.is_active()}
    t.close()
    return out


SCENARIOS = {
    "none_then_password": none_then_password,
    "keyboard_interactive": keyboard_interactive,
    "bad_signature_then_password": bad_signature_then_password,
    "empty_user": empty_user,
    "host_key": host_key,
    "kex_then_silent": kex_then_silent,
}

if __name__ == "__main__":
    port = int(sys.argv[2]) if len(sys.argv) > 2 else 22
    print(json.dumps(SCENARIOS[sys.argv[1]](port)))
