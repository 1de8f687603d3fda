"""Authenticode signing of the Windows program by scripts/sign-windows.sh, against a throwaway
code-signing authority made here with the openssl command: a root; a code-signing certificate
(as a PKCS#12 file with a password, as PEM, and once more expired); a server certificate
(which must be refused for code signing); and a time-stamp authority, served over HTTP on
loopback by TimeStampServer (RFC 3161 replies made by "openssl ts")."""
import http.server
import os
import subprocess
import threading

PASSWORD = "correct horse battery staple"


def openssl(*args, cwd):
    subprocess.run(["openssl"] + list(args), cwd=cwd, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


def make_authority(folder):
    """Makes the authority's files in folder (emptied first by the caller)."""
    os.makedirs(folder, exist_ok=True)
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out",
            "ca.pem", "-days", "2", "-subj", "/CN=Throwaway Code Signing Root",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=folder)
    for serial, name, usage in ((2, "code", "codeSigning"), (3, "server", "serverAuth"),
                                (4, "tsa", "critical,timeStamping")):
        with open(os.path.join(folder, name + ".ext"), "w") as f:
            f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                    f"extendedKeyUsage={usage}\n")
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", name + ".key", "-out",
                name + ".csr", "-subj", f"/CN=Throwaway {name} certificate/O=Vendor", cwd=folder)
        openssl("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-set_serial", str(serial), "-days", "2",
                "-extfile", name + ".ext", "-out", name + ".pem", cwd=folder)
    # The code-signing key's certificate once more, expired yesterday.
    openssl("x509", "-req", "-in", "code.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-set_serial", "5", "-days", "-1", "-extfile", "code.ext", "-out", "expired.pem",
            cwd=folder)
    with open(os.path.join(folder, "password"), "w") as f:
        f.write(PASSWORD + "\n")
    # As a file written on Windows gives it: the line ends in CR LF.
    with open(os.path.join(folder, "password-crlf"), "wb") as f:
        f.write(PASSWORD.encode() + b"\r\n")
    with open(os.path.join(folder, "wrong-password"), "w") as f:
        f.write("not the password\n")
    for name in ("code", "server"):
        openssl("pkcs12", "-export", "-in", name + ".pem", "-inkey", name + ".key", "-certfile",
                "ca.pem", "-passout", "file:password", "-out", name + ".p12", cwd=folder)
    with open(os.path.join(folder, "chain.pem"), "w") as out:
        for name in ("code.pem", "ca.pem"):
            with open(os.path.join(folder, name)) as f:
                out.write(f.read())
    with open(os.path.join(folder, "tsa.cnf"), "w") as f:
        f.write("[tsa]\ndefault_tsa = tsa_config\n[tsa_config]\n"
                f"serial = {folder}/tsa-serial\nsigner_digest = sha256\n"
                "default_policy = 1.2.3.4.1\ndigests = sha256, sha384, sha512\n"
                "ess_cert_id_alg = sha256\naccuracy = secs:1\nordering = no\n"
                "tsa_name = no\ness_cert_id_chain = no\n")
    with open(os.path.join(folder, "tsa-serial"), "w") as f:
        f.write("01\n")
    return folder


class TimeStampServer:
    """An RFC 3161 time-stamp authority over HTTP on 127.0.0.1; counts the requests it
    answered."""

    def __init__(self, folder):
        self.folder = folder
        self.answered = 0
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                query = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                r = subprocess.run(
                    ["openssl", "ts", "-reply", "-config", "tsa.cnf", "-queryfile", "/dev/stdin",
                     "-inkey", "tsa.key", "-signer", "tsa.pem", "-chain", "ca.pem"],
                    cwd=server.folder, input=query, stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE)
                if r.returncode != 0:
                    self.send_error(500, r.stderr.decode(errors="replace")[:200])
                    return
                self.send_response(200)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(r.stdout)))
                self.end_headers()
                self.wfile.write(r.stdout)
                server.answered += 1

            def log_message(self, *args):
                pass

        self.httpd = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}/"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()
