"""SMB2 client built from impacket's own structures: NEGOTIATE, then a SESSION_SETUP that carries
an NTLMSSP AUTHENTICATE message straight away (as a client replaying a captured exchange would),
the same SESSION_SETUP once more, and its end of the connection closed.

Run with Debian's interpreter (it has python3-impacket): prints one JSON line with what the server
answered.
"""
import json
import socket
import struct
import sys

from impacket import ntlm, smb3structs as s3, spnego


def frame(packet):
    data = packet.getData()
    return struct.pack(">I", len(data)) + data


def read_message(sock):
    head = b""
    while len(head) < 4:
        chunk = sock.recv(4 - len(head))
        if not chunk:
            raise EOFError("closed in the NetBIOS header")
        head += chunk
    length = struct.unpack(">I", head)[0] & 0xFFFFFF
    body = b""
    while len(body) < length:
        chunk = sock.recv(length - len(body))
        if not chunk:
            raise EOFError("closed in the message")
        body += chunk
    return head + body


def authenticate_message(user, password, domain):
    type1 = ntlm.getNTLMSSPType1("WS", domain, signingRequired=True)
    # The server never sends a CHALLENGE; the client makes up the one it answers.
    challenge = ntlm.NTLMAuthChallenge()
    challenge["flags"] = type1["flags"] | ntlm.NTLMSSP_NEGOTIATE_TARGET_INFO
    challenge["challenge"] = b"\x11" * 8
    name = domain.encode("utf-16le")
    info = ntlm.AV_PAIRS()
    info[ntlm.NTLMSSP_AV_HOSTNAME] = "SRV".encode("utf-16le")
    info[ntlm.NTLMSSP_AV_DOMAINNAME] = name
    challenge["domain_len"] = challenge["domain_max_len"] = len(name)
    challenge["domain_offset"] = 56
    challenge["domain_name"] = name
    challenge["TargetInfoFields"] = info.getData()
    challenge["TargetInfoFields_len"] = challenge["TargetInfoFields_max_len"] = len(info.getData())
    challenge["TargetInfoFields_offset"] = 56 + len(name)
    challenge["Version"] = b"\x0a\x00\x63\x45\x00\x00\x00\x0f"
    challenge["VersionLen"] = 8
    type3, _ = ntlm.getNTLMSSPType3(type1, challenge.getData(), user, password, domain)
    return type3.getData()


def main():
    port, user, password, domain = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    out = {}
    with socket.create_connection(("127.0.0.1", port), timeout=5) as sock:
        negotiate = s3.SMB2Negotiate()
        negotiate["Dialects"] = [s3.SMB2_DIALECT_002, s3.SMB2_DIALECT_21, s3.SMB2_DIALECT_30]
        negotiate["DialectCount"] = 3
        negotiate["SecurityMode"] = s3.SMB2_NEGOTIATE_SIGNING_ENABLED
        negotiate["ClientGuid"] = b"lurk-e2e-client!"
        packet = s3.SMB2Packet()
        packet["Command"] = s3.SMB2_NEGOTIATE
        packet["Data"] = negotiate
        sock.sendall(frame(packet))
        answer = read_message(sock)
        out["negotiate"] = answer.hex()
        parsed = s3.SMB2Packet(answer[4:])
        out["negotiate_status"] = parsed["Status"]
        out["dialect"] = s3.SMB2Negotiate_Response(parsed["Data"])["DialectRevision"]

        blob = spnego.SPNEGO_NegTokenResp()
        blob["ResponseToken"] = authenticate_message(user, password, domain)
        setup = s3.SMB2SessionSetup()
        setup["SecurityMode"] = s3.SMB2_NEGOTIATE_SIGNING_ENABLED
        setup["Buffer"] = blob.getData()
        packet = s3.SMB2Packet()
        packet["Command"] = s3.SMB2_SESSION_SETUP
        packet["MessageID"] = 1
        packet["Data"] = setup
        sock.sendall(frame(packet))
        answer = read_message(sock)
        out["setup"] = answer.hex()
        out["setup_status"] = s3.SMB2Packet(answer[4:])["Status"]
        # A second try on the same connection, as a tool with a list of passwords makes it.
        packet["MessageID"] = 2
        sock.sendall(frame(packet))
        out["again"] = read_message(sock).hex()
        sock.shutdown(socket.SHUT_WR)
        out["closed_after"] = sock.recv(1) == b""
    print(json.dumps(out))


if __name__ == "__main__":
    main()
