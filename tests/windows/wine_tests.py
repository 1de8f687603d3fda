#!/usr/bin/env python3
"""The Windows program and its test programs under Wine, with the dialogs driven as a person
would drive them: xdotool types, presses keys and clicks in the X display named by DISPLAY
(scripts/windows-test.sh runs this under Xvfb). Wine runs with a virtual desktop, so that it
draws the caption bars and close boxes itself; kv-window-probe.exe reads back what a window
shows (caption, controls, texts, focus) from inside the same Wine session.

The first test signs copies of both programs with scripts/sign-windows.sh and a throwaway
authority (signing.py); the later tests run the signed copies (or the built files, when
--only leaves the signing out).

Every check that fails prints what it compared, both values shown; the exit code is 1 when any
check failed. Usage:

  wine_tests.py --build DIR --host-build DIR --prefix DIR --work DIR [--only NAME...]

--build: the windows preset's build directory; --host-build: a Linux build directory with the
registration-peer and ucid-open programs; --prefix: the Wine prefix (made when missing);
--work: a scratch directory (emptied first).
"""
import argparse
import datetime
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse
import xml.etree.ElementTree

import signing

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# The program's typed results, with the values of their C headers: the prompt dialog's results
# (kv_prompt_result in src/ui/prompt_dialog.h), the message-box answers and button identifiers
# (kv_dialog_answer in src/platform/dialogs.h) and the registration service's verdicts
# (kv_registration_verdict in src/enrol/registration_verdict.h).
PROMPT_FAILED = 0
PROMPT_CONFIRMED = 1
PROMPT_CANCELLED = 2
IDOK = 1
IDCANCEL = 2
IDYES = 6
IDNO = 7
VERDICT_ACCEPTED = 1
VERDICT_MALFORMED = -1
VERDICT_FREE_MAIL = -2
VERDICT_WAIT_FOR_EMAIL = -3


def peer_reply(verdict, status=200):
    """A registration-peer --reply argument: the HTTP status and the verdict as the body."""
    return f"{status}:{verdict}"


FAILURES = []

PROXY_VARIABLES = ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                   "ALL_PROXY", "no_proxy", "NO_PROXY")


def check(ok, what, got=None, want=None):
    if ok:
        return True
    FAILURES.append(what)
    print(f"FAIL {what}")
    if got is not None or want is not None:
        print(f"  got  {got!r}\n  want {want!r}")
    return False


def check_equal(got, want, what):
    return check(got == want, what, got, want)


def windows_path(unix_path):
    """The path of a host file through Wine's Z: drive."""
    return "Z:" + os.path.abspath(unix_path).replace("/", "\\")


def cache_value(build, name):
    with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as f:
        for line in f:
            m = re.match(rf"^{name}:[A-Z]+=(.*)$", line.rstrip("\n"))
            if m:
                return m.group(1)
    raise SystemExit(f"{name} is not in {build}/CMakeCache.txt")


def unescape(text):
    """The inverse of wine_check_escaped: C escapes back to bytes (latin-1 for 0x80..0xFF)."""
    out = bytearray()
    i = 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text):
            n = text[i + 1]
            if n == "n":
                out += b"\n"
                i += 2
            elif n == "r":
                out += b"\r"
                i += 2
            elif n == "x":
                out.append(int(text[i + 2:i + 4], 16))
                i += 4
            else:
                out += n.encode("latin-1")
                i += 2
        else:
            out += c.encode("latin-1")
            i += 1
    return bytes(out)


class Window:
    """What kv-window-probe printed about one window."""

    def __init__(self, output):
        self.rect = None
        self.close = None
        self.focus = None
        self.children = []  # (class, id, (left, top, right, bottom), text)
        for line in output.splitlines():
            parts = line.split(" ", 1)
            if parts[0] == "window":
                self.rect = tuple(int(v) for v in parts[1].split())
            elif parts[0] == "close":
                self.close = tuple(int(v) for v in parts[1].split())
            elif parts[0] == "focus":
                self.focus = int(parts[1])
            elif parts[0] == "child":
                m = re.match(r'(\S+) (-?\d+) (-?\d+) (-?\d+) (-?\d+) (-?\d+) "(.*)"$', parts[1])
                if m:
                    rect = tuple(int(m.group(k)) for k in range(3, 7))
                    # kv-window-probe prints each text as UTF-8, read in its wide form.
                    text = unescape(m.group(7)).decode("utf-8", "replace")
                    self.children.append((m.group(1), int(m.group(2)), rect, text))

    def child(self, cls, ident):
        for c in self.children:
            if c[0].lower() == cls.lower() and c[1] == ident:
                return c
        return None

    def buttons(self):
        return sorted((c[1], c[3]) for c in self.children if c[0].lower() == "button")

    def texts(self):
        return [c[3] for c in self.children if c[0].lower() == "static" and c[3]]


class Wine:
    def __init__(self, prefix, build):
        self.build = build
        self.env = dict(os.environ)
        self.env.update({
            "WINEPREFIX": prefix,
            "WINEDEBUG": "-all",
            # No Mono or Gecko installers in a new prefix.
            "WINEDLLOVERRIDES": "mscoree,mshtml=",
            # The ANSI code page follows the locale: Windows-1252.
            "LANG": "en_US.UTF-8",
            "LC_ALL": "en_US.UTF-8",
        })
        # libcurl takes its proxy from these; each test names the ones it wants.
        for name in PROXY_VARIABLES:
            self.env.pop(name, None)
        self.wine = shutil.which("wine64") or "/usr/lib/wine/wine64"
        if not os.path.exists(self.wine):
            self.wine = "wine"
        self.server = shutil.which("wineserver") or "/usr/lib/wine/wineserver"
        self.scratch = None
        self.outputs = 0

    def exe(self, name):
        return os.path.join(self.build, "tests", "windows", name + ".exe")

    def prepare_prefix(self):
        prefix = self.env["WINEPREFIX"]
        if not os.path.exists(os.path.join(prefix, "system.reg")):
            print(f"making the Wine prefix {prefix}")
            subprocess.run([self.wine, "wineboot", "-i"], env=self.env, check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
        # A virtual desktop: Wine draws captions and close boxes itself, with no window
        # manager in the display.
        for key, value, data in (("HKCU\\Software\\Wine\\Explorer", "Desktop", "Default"),
                                 ("HKCU\\Software\\Wine\\Explorer\\Desktops", "Default",
                                  "1024x768")):
            subprocess.run([self.wine, "reg", "add", key, "/v", value, "/d", data, "/f"],
                           env=self.env, check=True, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=120)
        # Settings are read when the server starts; keep one server for the whole run.
        subprocess.run([self.server, "-k"], env=self.env, stderr=subprocess.DEVNULL)
        subprocess.run([self.server, "-w"], env=self.env, stderr=subprocess.DEVNULL)
        subprocess.run([self.server, "-p"], env=self.env, check=True)
        # Start the session's services and its desktop now, with no handle of ours.
        subprocess.run([self.wine, self.exe("kv-window-probe"), "--gone", "no such window", "0"],
                       env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       stdin=subprocess.DEVNULL, timeout=120)

    def stop(self):
        subprocess.run([self.server, "-k"], env=self.env, stderr=subprocess.DEVNULL)

    # One Wine session for the whole run: the prefix made ready on entry, the server ended on
    # the way out, however the tests end.
    def __enter__(self):
        self.prepare_prefix()
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    # Wine programs hand their standard handles on to the session's own processes (services,
    # the desktop's explorer), which outlive them; so output goes to files, never to pipes,
    # whose end would not come before the session ends.
    def start(self, program, args, cwd=None, env=None):
        e = dict(self.env)
        e.update(env or {})
        self.outputs += 1
        out = open(os.path.join(self.scratch, f"out-{self.outputs}"), "w+b")
        err = open(os.path.join(self.scratch, f"err-{self.outputs}"), "w+b")
        p = subprocess.Popen([self.wine, program] + args, env=e, cwd=cwd, stdout=out,
                             stderr=err, stdin=subprocess.DEVNULL)
        p.output_files = (out, err)
        return p

    def run(self, program, args, timeout=120, cwd=None, env=None):
        p = self.start(program, args, cwd=cwd, env=env)
        code, out, err = finish(p, os.path.basename(program), timeout)
        return subprocess.CompletedProcess(p.args, code, out, err)

    def probe(self, caption, timeout_ms=60000):
        r = self.run(self.exe("kv-window-probe"), [caption, str(timeout_ms)],
                     timeout=timeout_ms / 1000 + 30)
        out = r.stdout.decode("latin-1")
        if not check(r.returncode == 0, f'window "{caption}" appears', out.strip()):
            return None
        return Window(out)

    def insert(self, caption, ident, text):
        """Hands text to control ident of the window, at its caret, as an input method does."""
        units = "".join(f"{ord(c):04X}" for c in text)  # the Basic Multilingual Plane only
        r = self.run(self.exe("kv-window-probe"), ["--insert", caption, str(ident), units])
        check_equal(r.returncode, 0, f'text handed to control {ident} of "{caption}"')

    def wait_gone(self, caption, timeout_ms=20000):
        r = self.run(self.exe("kv-window-probe"), ["--gone", caption, str(timeout_ms)],
                     timeout=timeout_ms / 1000 + 30)
        check(r.returncode == 0, f'window "{caption}" closes', r.stdout.decode("latin-1"))


def xdotool(*args, timeout=20):
    t0 = time.time()
    r = subprocess.run(["xdotool"] + list(args), stdout=subprocess.PIPE, check=True,
                       timeout=timeout)
    if time.time() - t0 > 2:
        print(f"slow: xdotool {' '.join(args)}: {time.time() - t0:.1f} s")
    return r.stdout.decode().strip()


class Person:
    """The keyboard and mouse, through xdotool, on Wine's desktop window."""

    def __init__(self):
        self.desktop = None

    def focus(self):
        if self.desktop is None:
            deadline = time.time() + 60
            while time.time() < deadline:
                r = subprocess.run(["xdotool", "search", "--name", "Wine desktop"],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
                ids = r.stdout.split()
                if ids:
                    self.desktop = ids[0].decode()
                    break
                time.sleep(0.2)
            if self.desktop is None:
                raise SystemExit("no Wine desktop window in the display")
        if xdotool("getwindowfocus") != self.desktop:
            xdotool("windowfocus", "--sync", self.desktop)

    def activate(self, window):
        """Clicks the caption bar, left of its middle: the window becomes the active one, as
        it does for a person, whatever Wine made of the focus when it appeared."""
        left, _, right, _ = window.rect
        self.click(left + (right - left) // 4, window.close[1])

    def type(self, text, window):
        self.activate(window)
        xdotool("type", "--delay", "40", text, timeout=60)

    def key(self, name, window):
        self.activate(window)
        xdotool("key", name)

    def click(self, x, y):
        self.focus()
        # No --sync: it waits for a motion that never comes when the pointer is there already.
        xdotool("mousemove", str(x), str(y), "click", "1")

    def click_child(self, window, cls, ident):
        c = window.child(cls, ident)
        if check(c is not None, f"{cls} {ident} is shown", window.children):
            left, top, right, bottom = c[2]
            self.click((left + right) // 2, (top + bottom) // 2)


def finish(process, what, timeout=60):
    """Waits for a process of Wine.start; gives its exit code, output and error output."""
    try:
        process.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        check(False, f"{what} ends in time")
    texts = []
    for f in process.output_files:
        f.seek(0)
        texts.append(f.read())
        f.close()
    return process.returncode, texts[0], texts[1]


# The program file: its signature and its resources.

def pe_section(data, name):
    """(file offset, size) of a section's raw data in a PE file."""
    pe = int.from_bytes(data[0x3C:0x40], "little")
    sections = int.from_bytes(data[pe + 6:pe + 8], "little")
    optional = int.from_bytes(data[pe + 20:pe + 22], "little")
    table = pe + 24 + optional
    for i in range(sections):
        entry = data[table + 40 * i:table + 40 * (i + 1)]
        if entry[:8].rstrip(b"\0") == name:
            return (int.from_bytes(entry[20:24], "little"), int.from_bytes(entry[16:20], "little"))
    return None


def verify_signature(ctx, exe):
    r = subprocess.run(["osslsigncode", "verify", "-CAfile", ctx.authority + "/ca.pem",
                        "-TSA-CAfile", ctx.authority + "/ca.pem", "-in", exe],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return r.returncode, r.stdout.decode("utf-8", "replace")


def sign(exe, *args):
    return subprocess.run([os.path.join(ROOT, "scripts", "sign-windows.sh"), exe] + list(args),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def test_signing(ctx):
    """Signs copies of both programs with a throwaway authority; the later tests use them."""
    ctx.authority = signing.make_authority(os.path.join(ctx.work, "signing"))
    a = ctx.authority
    tsa = signing.TimeStampServer(a)
    # Beneath the build, whose CMakeCache.txt gives the script the vendor web address.
    folder = os.path.join(ctx.build, "tests", "windows", "signed")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    web = cache_value(ctx.build, "KV_VENDOR_WEB_ADDRESS")
    try:
        signed = []
        for exe, how in ((ctx.setup, ["--pkcs12", a + "/code.p12", "--password-file",
                                       a + "/password-crlf", "--timestamp-url", tsa.url]),
                         (ctx.setup_e2e, ["--cert", a + "/chain.pem", "--key", a + "/code.key"])):
            copy = os.path.join(folder, os.path.basename(exe))
            shutil.copyfile(exe, copy)
            r = sign(copy, *how)
            name = os.path.basename(exe)
            if not check_equal(r.returncode, 0, f"{name} signed ({how[0]})"):
                print(r.stderr.decode(errors="replace"))
                continue
            note = r.stderr.decode(errors="replace")
            vendor = cache_value(ctx.build, "KV_VENDOR_NAME")
            check("Windows will name the publisher 'Throwaway code certificate'" in note and
                  f"'{vendor}'" in note,
                  f"{name}: the script notes that the publisher is not the vendor name", note)
            code, report = verify_signature(ctx, copy)
            check_equal(code, 0, f"{name}: the signature verifies against the authority")
            for line in ("Signature verification: ok", "Message digest algorithm  : SHA256",
                         f"URL description: https://{web}",
                         "Text description: KESTRA/VONIX Installer"):
                check(line in report, f"{name}: signature report shows '{line}'", report)
            if how[0] == "--pkcs12":
                check("Timestamp Server Signature verification: ok" in report and
                      tsa.answered == 1, f"{name}: time stamp from the time-stamp server",
                      (tsa.answered, report))
            signed.append(copy)

        # Each refusal leaves the program as it was.
        unsigned = os.path.join(folder, "refused.exe")
        for what, how, message in (
                ("wrong password", ["--pkcs12", a + "/code.p12", "--password-file",
                                    a + "/wrong-password"], "wrong password for"),
                ("server certificate (PKCS#12)", ["--pkcs12", a + "/server.p12",
                                                  "--password-file", a + "/password"],
                 "is not for code signing"),
                ("server certificate (PEM)", ["--cert", a + "/server.pem", "--key",
                                              a + "/server.key"], "is not for code signing"),
                ("key of another certificate", ["--cert", a + "/chain.pem", "--key",
                                                a + "/server.key"], "does not belong to the key"),
                ("expired certificate", ["--cert", a + "/expired.pem", "--key", a + "/code.key"],
                 "is not valid now"),
                ("unreachable time-stamp server", [
                    "--pkcs12", a + "/code.p12", "--password-file", a + "/password",
                    "--timestamp-url", closed_port_url().replace("https:", "http:")],
                 "no time stamp from")):
            shutil.copyfile(ctx.setup, unsigned)
            r = sign(unsigned, *how)
            err = r.stderr.decode(errors="replace")
            check(r.returncode == 1 and message in err, f"signing refused: {what}",
                  (r.returncode, err), (1, message))
            with open(unsigned, "rb") as f, open(ctx.setup, "rb") as g:
                check(f.read() == g.read(), f"signing refused: {what}: the program is unchanged")

        # A copy away from any build tree, as on a separate signing machine: the URL and the
        # vendor name come from the command line, and without a URL the copy is refused.
        away = tempfile.mkdtemp(prefix="kv-signing-")
        try:
            copy = os.path.join(away, "kestravonix-setup.exe")
            pem = ["--cert", a + "/chain.pem", "--key", a + "/code.key"]
            for what, extra, code, message in (
                    ("no URL and no build tree", [], 1, "give it with --url"),
                    ("a URL that is not one", ["--url", "sign.vendor.example"], 2,
                     "--url must be an http:// or https:// URL"),
                    ("URL and vendor name given", ["--url", "https://sign.vendor.example/kv",
                                                   "--vendor-name", "Throwaway code certificate"],
                     0, ""),
                    ("URL alone", ["--url", "https://sign.vendor.example/kv"], 0,
                     "no vendor name to compare")):
                shutil.copyfile(ctx.setup, copy)
                r = sign(copy, *(pem + extra))
                err = r.stderr.decode(errors="replace")
                check(r.returncode == code and message in err, f"signing away: {what}",
                      (r.returncode, err), (code, message))
                if code != 0:
                    with open(copy, "rb") as f, open(ctx.setup, "rb") as g:
                        check(f.read() == g.read(), f"signing away: {what}: the copy is unchanged")
                    continue
                if not message:
                    check_equal(err, "", f"signing away: {what}: the publisher is the vendor")
                verified, report = verify_signature(ctx, copy)
                check_equal(verified, 0, f"signing away: {what}: the signature verifies")
                check("URL description: https://sign.vendor.example/kv" in report,
                      f"signing away: {what}: the signature carries the given URL", report)
        finally:
            shutil.rmtree(away, ignore_errors=True)

        # One changed byte of code after signing breaks the signature.
        if signed:
            with open(signed[0], "rb") as f:
                data = bytearray(f.read())
            text = pe_section(data, b".text")
            if check(text is not None, "the signed program has a .text section"):
                data[text[0] + text[1] // 2] ^= 0x01
                tampered = os.path.join(folder, "tampered.exe")
                with open(tampered, "wb") as f:
                    f.write(data)
                code, report = verify_signature(ctx, tampered)
                check(code != 0 and "MISMATCH" in report, "a changed byte fails verification",
                      (code, report[-600:]))
    finally:
        tsa.stop()
    if len(signed) == 2:
        ctx.setup, ctx.setup_e2e = signed
        print(f"the later tests use the signed programs in {folder}")


MANIFEST_NS = {
    "asm1": "urn:schemas-microsoft-com:asm.v1",
    "asm3": "urn:schemas-microsoft-com:asm.v3",
    "compat": "urn:schemas-microsoft-com:compatibility.v1",
    "ws2005": "http://schemas.microsoft.com/SMI/2005/WindowsSettings",
    "ws2016": "http://schemas.microsoft.com/SMI/2016/WindowsSettings",
}
SUPPORTED_OS = {
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  # Windows 7
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  # Windows 8
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  # Windows 8.1
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  # Windows 10 and 11
}


def check_manifest(data, version, what):
    try:
        root = xml.etree.ElementTree.fromstring(data)
    except xml.etree.ElementTree.ParseError as e:
        check(False, f"{what}: manifest is well-formed XML", str(e))
        return
    ns = MANIFEST_NS
    check_equal(root.tag, "{%s}assembly" % ns["asm1"], f"{what}: manifest root")
    identity = root.find("asm1:assemblyIdentity", ns)
    check_equal(identity.get("version") if identity is not None else None, version,
                f"{what}: manifest's assembly version")
    levels = [(e.get("level"), e.get("uiAccess")) for e in root.iterfind(
        "asm3:trustInfo/asm3:security/asm3:requestedPrivileges/asm3:requestedExecutionLevel",
        ns)]
    check_equal(levels, [("asInvoker", "false")], f"{what}: requested execution level")
    ids = {e.get("Id") for e in root.iterfind("compat:compatibility/compat:application/"
                                              "compat:supportedOS", ns)}
    check_equal(ids, SUPPORTED_OS, f"{what}: supported Windows versions")
    settings = "asm3:application/asm3:windowsSettings/"
    aware = root.find(settings + "ws2005:dpiAware", ns)
    check_equal(aware.text.strip().lower() if aware is not None else None, "true",
                f"{what}: dpiAware (system-aware before Windows 10 1607)")
    awareness = root.find(settings + "ws2016:dpiAwareness", ns)
    check_equal([v.strip().lower() for v in awareness.text.split(",")] if awareness is not None
                else None, ["permonitorv2", "system"], f"{what}: dpiAwareness")
    controls = [e.attrib for e in root.iterfind(
        "asm1:dependency/asm1:dependentAssembly/asm1:assemblyIdentity", ns)]
    check_equal(controls, [{"type": "win32", "name": "Microsoft.Windows.Common-Controls",
                            "version": "6.0.0.0", "processorArchitecture": "*",
                            "publicKeyToken": "6595b64144ccf1df", "language": "*"}],
                f"{what}: Common Controls 6 dependency")
    code_pages = [e.tag for e in root.iter() if e.tag.endswith("}activeCodePage")]
    check_equal(code_pages, [], f"{what}: no activeCodePage")


def resource_versions(ctx):
    """The versions the build should have written: from the cache, else the project's."""
    file_version = cache_value(ctx.build, "KV_FILE_VERSION")
    if not file_version:
        source = cache_value(ctx.build, "kestravonix_SOURCE_DIR")
        with open(os.path.join(source, "CMakeLists.txt"), encoding="utf-8") as f:
            m = re.search(r"project\(kestravonix VERSION ([0-9.]+)", f.read())
        numbers = m.group(1).split(".") if m else []
        file_version = ".".join(numbers + ["0"] * (4 - len(numbers)))
    return file_version, cache_value(ctx.build, "KV_PRODUCT_VERSION") or file_version


def test_resources(ctx):
    vendor = cache_value(ctx.build, "KV_VENDOR_NAME")
    file_version, product_version = resource_versions(ctx)
    for exe in (ctx.setup, ctx.setup_e2e):
        name = os.path.basename(exe)
        manifest = os.path.join(ctx.work, name + ".manifest")
        r = ctx.wine.run(ctx.wine.exe("kv-resource-check"),
                         [windows_path(exe), windows_path(manifest)])
        out = r.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
        print(out, end="")
        check_equal(r.returncode, 0, f"kv-resource-check {name}")
        strings = dict(re.findall(r"^string (\S+) (.*)$", out, re.M))
        check_equal(strings, {
            "CompanyName": vendor,
            "FileDescription": "KESTRA/VONIX Installer",
            "FileVersion": file_version,
            "InternalName": name[:-4],
            "LegalCopyright": f"Copyright \u00a9 {vendor}",
            "OriginalFilename": name,
            "ProductName": "KESTRA/VONIX",
            "ProductVersion": product_version,
        }, f"{name}: version resource texts")
        check(f"\nfixed {file_version} {product_version} 40004 1\n" in "\n" + out,
              f"{name}: numeric versions, Windows NT program", out,
              f"fixed {file_version} {product_version} 40004 1")
        check("\ntranslation 0409 04b0\n" in "\n" + out, f"{name}: U.S. English, UTF-16 texts",
              out)
        if os.path.exists(manifest):
            with open(manifest, "rb") as f:
                check_manifest(f.read(), file_version, name)


# The export table, read from the file.

EXPORTED = sorted(
    ["zk_str_builder_" + n for n in (
        "new destroy add_str add_char add_int add_line clear truncate drop len peek dump reserve "
        "ensure_space shrink get_line insert_line remove_line replace_line line_count "
        "iterate_lines sample_print_line_callback split join substring pad_left pad_right "
        "remove_whitespace wrap_text compare contains load_file save_to_file").split()] +
    ["base64_encode", "base64_decode", "read_uid_from_wmi"])


def test_export_table(ctx):
    for exe in (ctx.setup, ctx.setup_e2e):
        dump = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", exe], check=True,
                              stdout=subprocess.PIPE).stdout.decode("latin-1")
        m = re.search(r"\[Ordinal/Name Pointer\] Table\n(.*?)\n\n", dump, re.S)
        names = sorted(re.findall(r"\]\s+(\S+)$", m.group(1), re.M)) if m else []
        check_equal(names, EXPORTED, f"export names of {os.path.basename(exe)}")
        check("Subsystem\t\t00000003\t(Windows CUI)" in dump,
              f"{os.path.basename(exe)} is a console program")
        dlls = sorted(set(d.lower() for d in re.findall(r"DLL Name: (\S+)", dump)))
        own = [d for d in dlls if re.match(r"lib(gcc|stdc|winpthread|curl|ssl|crypto)", d)]
        check_equal(own, [], f"{os.path.basename(exe)} needs no runtime DLL beside it")
        print(f"{os.path.basename(exe)} imports {' '.join(dlls)}")


BASE64_SEAM = ["kv_test_base64_force_path", "kv_test_base64_path_supported"]


def test_base64_variant_exports(ctx):
    """The Base64 test variant exports the program's names and the codec's path seam, no more."""
    dump = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", ctx.setup_base64], check=True,
                          stdout=subprocess.PIPE).stdout.decode("latin-1")
    m = re.search(r"\[Ordinal/Name Pointer\] Table\n(.*?)\n\n", dump, re.S)
    names = sorted(re.findall(r"\]\s+(\S+)$", m.group(1), re.M)) if m else []
    check_equal(names, sorted(EXPORTED + BASE64_SEAM), "export names of the Base64 test variant")


def test_base64_vector_moves(ctx):
    """GCC for mingw-w64 keeps the stack at 16-byte alignment, yet may spill 32- and 64-byte
    registers with aligned moves, which fault on Windows when the slot is misaligned. The
    codec's code in the shipped program must hold no aligned move of a YMM or ZMM register
    (the assembler writes them as unaligned ones)."""
    dump = subprocess.run(["x86_64-w64-mingw32-objdump", "-d", "-C", "--no-show-raw-insn",
                           ctx.setup], check=True, stdout=subprocess.PIPE).stdout.decode("latin-1")
    functions = re.findall(r"^[0-9a-f]+ <(base64_[^>]*)>:\n(.*?)(?=\n\n)", dump, re.M | re.S)
    names = [name for name, _ in functions]
    for kernel in ("base64_encode_groups_avx2", "base64_decode_plain_avx512"):
        check(any(kernel in n for n in names), f"the program holds {kernel}")
    aligned = re.compile(r"\b(v?movdq?a(32|64)?|v?movap[sd])\s+.*%[yz]mm")
    wide = 0
    for name, body in functions:
        for line in body.splitlines():
            wide += bool(re.search(r"%[yz]mm", line))
            if aligned.search(line):
                check(False, f"aligned wide vector move in {name}", line.strip(), None)
    check(wide > 0, "the codec's functions use YMM or ZMM registers at all")
    print(f"{len(functions)} Base64 functions, {wide} instructions on YMM or ZMM registers, "
          "none an aligned move")


# The test programs that load the program file lie at the default image base, where the
# program asks to be mapped too, so the program runs relocated, as Windows runs it.
LOADED = re.compile(r"^program loaded at 0x([0-9a-f]+), preferred base 0x([0-9a-f]+): (\d+) "
                    r"relocated slots, (\d+) applied here, (\d+) absolute addresses, all relocated",
                    re.M)


def check_relocated(out, what):
    """load_program's line: the program away from its preferred base, every slot relocated."""
    m = LOADED.search(out)
    check(m is not None, f"{what}: load_program reports where the program lies", out[:200])
    if m:
        check(m.group(1) != m.group(2),
              f"{what}: the program is mapped away from its preferred base",
              m.group(1), f"not {m.group(2)}")
        check(int(m.group(3)) > 0, f"{what}: the program has relocations", m.group(3), "> 0")


def base_relocations(data):
    """The file offsets of the DIR64 entries of a PE file's base relocation table, each with
    the RVA of its slot."""
    pe = int.from_bytes(data[0x3C:0x40], "little")
    sections = int.from_bytes(data[pe + 6:pe + 8], "little")
    optional_size = int.from_bytes(data[pe + 20:pe + 22], "little")
    optional = pe + 24
    # PE32+: the data directories start at 112 bytes into the optional header; entry 5.
    table_rva = int.from_bytes(data[optional + 112 + 8 * 5:optional + 116 + 8 * 5], "little")
    table_size = int.from_bytes(data[optional + 116 + 8 * 5:optional + 120 + 8 * 5], "little")
    headers = optional + optional_size

    def file_offset(rva):
        for i in range(sections):
            entry = data[headers + 40 * i:headers + 40 * (i + 1)]
            virtual = int.from_bytes(entry[12:16], "little")
            raw_size = int.from_bytes(entry[16:20], "little")
            if virtual <= rva < virtual + raw_size:
                return int.from_bytes(entry[20:24], "little") + rva - virtual
        return None

    start = file_offset(table_rva)
    entries = []
    at = 0
    while at + 8 <= table_size:
        page = int.from_bytes(data[start + at:start + at + 4], "little")
        size = int.from_bytes(data[start + at + 4:start + at + 8], "little")
        for e in range(start + at + 8, start + at + size, 2):
            value = int.from_bytes(data[e:e + 2], "little")
            if value >> 12 == 10:  # IMAGE_REL_BASED_DIR64
                entries.append((e, page + (value & 0xFFF)))
        at += size
    return entries


def test_relocation_check(ctx):
    """load_program refuses a program file with an absolute address that no relocation names:
    a copy of the program whose table has one DIR64 entry turned into padding."""
    data = bytearray(open(ctx.setup, "rb").read())
    entries = base_relocations(data)
    check(len(entries) > 0, "the program has DIR64 relocations", len(entries), "> 0")
    if not entries:
        return
    entry, rva = entries[len(entries) // 2]
    data[entry:entry + 2] = b"\0\0"  # IMAGE_REL_BASED_ABSOLUTE: padding, no slot
    copy = os.path.join(ctx.work, "unrelocated-slot.exe")
    with open(copy, "wb") as f:
        f.write(data)
    work = os.path.join(ctx.work, "exports-unrelocated")
    os.makedirs(work, exist_ok=True)
    r = ctx.wine.run(ctx.wine.exe("kv-exports-check"), [windows_path(copy), windows_path(work)])
    out = r.stdout.decode("latin-1")
    # Its refusal is what this check wants: its FAIL lines are shown as expected ones, so that
    # a passing log holds no bare FAIL.
    print(f"kv-exports-check on a copy without the relocation of RVA 0x{rva:x}, "
          "expected to refuse it:")
    for line in out.splitlines():
        print(f"  expected: {line}" if line.startswith("FAIL ") else f"  {line}")
    check(r.returncode != 0, "kv-exports-check fails on the copy", r.returncode, "not 0")
    check(re.search(rf"^FAIL absolute address 0x[0-9a-f]+ at RVA 0x{rva:x} \(", out, re.M)
          is not None, f"load_program names the slot at RVA 0x{rva:x} as unrelocated", out[:300])


def test_base64_paths(ctx):
    r = ctx.wine.run(ctx.wine.exe("kv-base64-paths-check"), [windows_path(ctx.setup_base64)])
    out = r.stdout.decode("latin-1")
    print(out, end="")
    check_equal(r.returncode, 0, "kv-base64-paths-check")
    check_relocated(out, "kv-base64-paths-check")
    skipped = re.findall(r"^SKIP (\S+) path", out, re.M)
    return f"skipped: {' '.join(skipped)} (this processor lacks them)" if skipped else None


def test_exports_through_loadlibrary(ctx):
    work = os.path.join(ctx.work, "exports")
    os.makedirs(work, exist_ok=True)
    r = ctx.wine.run(ctx.wine.exe("kv-exports-check"),
                     [windows_path(ctx.setup), windows_path(work)])
    out = r.stdout.decode("latin-1")
    print(out, end="")
    check_equal(r.returncode, 0, "kv-exports-check")
    check_relocated(out, "kv-exports-check")


def test_identity(ctx):
    r = ctx.wine.run(ctx.wine.exe("kv-identity-check"), [windows_path(ctx.setup)], timeout=300)
    # Its standard output is in text mode: CR LF line ends.
    out = r.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
    print(out, end="")
    check_equal(r.returncode, 0, "kv-identity-check")
    check_relocated(out, "kv-identity-check")
    m = re.search(r"^request record   (.*)$", out, re.M)
    ctx.wine_request_record = m.group(1) if m else None


# The request record's fields by the layout's separators (record_layout.h): the places of the
# digest and of the three identifying fields.
DIGEST_PLACE, IDENTIFIER_PLACES = 1, (5, 10, 12)


def record_fields(record):
    return re.split(r"[#&]", record)[:-1], re.findall(r"[#&]", record)


def record_of(fields, separators):
    return "".join(f + s for f, s in zip(fields, separators))


def changed_record(record, digest=False, identifiers=()):
    fields, separators = record_fields(record)
    if digest:
        fields[DIGEST_PLACE] = ("e" if fields[DIGEST_PLACE][:1] == "f" else "f") * 64
    for place in identifiers:
        fields[place] = f"OTHER-{place}"
    return record_of(fields, separators)


def issue_key(ctx, seed, record, kind="product", issued="2026-12-01", last_day="-"):
    r = subprocess.run([ctx.key_fixture, "issue", seed, kind, issued, last_day,
                        "support@example.com", "designer"], input=record.encode("utf-8"),
                       capture_output=True, timeout=60)
    check_equal(r.returncode, 0, f"kv-key-fixture issues a {kind} key: {r.stderr!r}")
    return r.stdout.decode("ascii")


def test_key_check(ctx):
    """kv_key, as the product's next stage links it, on the Wine machine's own request record
    (read through the program's exported read_uid_from_wmi): keys issued on Linux by the
    vendor's issuer for this record and for changed ones; then the support tool's --check-key."""
    check_exe = ctx.wine.exe("kv-key-check")
    r = ctx.wine.run(check_exe, [windows_path(ctx.setup), "record"], timeout=300)
    out = r.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
    check_equal(r.returncode, 0, "kv-key-check record")
    check_relocated(out, "kv-key-check record")
    m = re.search(r"^request (.*)$", out, re.M)
    if not check(m is not None, "kv-key-check prints the request record", out[:300]):
        return None
    record = m.group(1)
    fields, separators = record_fields(record)
    if not check(len(fields) == 13, "the record splits into its 13 fields", record):
        return None
    seed = bytes(range(7, 39)).hex()
    public = subprocess.run([ctx.key_fixture, "public", seed], capture_output=True, text=True,
                            check=True).stdout.strip()
    work = os.path.join(ctx.work, "keys")
    os.makedirs(work, exist_ok=True)

    here = issue_key(ctx, seed, record)
    digest_only = "\nMachine: hardware digest alone" in here
    tampered = here.splitlines(keepends=True)
    body = next(i for i, line in enumerate(tampered) if i > 0 and ": " not in line)
    line = tampered[body]
    tampered[body] = ("B" if line[20] == "A" else "A").join((line[:20], line[21:]))
    keys = {
        "here": (here, "valid", 0),
        # As after a memory upgrade: issued under another digest, the identifiers the same.
        "moved": (issue_key(ctx, seed, changed_record(record, digest=True)),
                  "another machine" if digest_only else "valid", 0x1),
        "other": (issue_key(ctx, seed, changed_record(record, True, IDENTIFIER_PLACES)),
                  "another machine", None),
        "evaluation": (issue_key(ctx, seed, record, "evaluation", "2026-11-01"), "expired", None),
        "tampered": ("".join(tampered), "bad signature", None),
    }
    paths = {}
    for name, (text, _, _) in keys.items():
        paths[name] = os.path.join(work, name + ".key")
        with open(paths[name], "w", newline="\n") as f:
            f.write(text)
    r = ctx.wine.run(check_exe, [windows_path(ctx.setup), "check", public, "2026-12-17"] +
                     [windows_path(p) for p in paths.values()], timeout=300)
    out = r.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
    print(out, end="")
    check_equal(r.returncode, 0, "kv-key-check check")
    for name, (_, verdict, differing) in keys.items():
        m = re.search(rf"{re.escape(windows_path(paths[name]))}: ([a-z ]+) bound=0x([0-9a-f]+) "
                      rf"agreeing=0x([0-9a-f]+) differing=0x([0-9a-f]+)", out)
        if not check(m is not None, f"kv-key-check gives a verdict for {name}.key", out[:400]):
            continue
        check_equal(m.group(1), verdict, f"verdict of {name}.key")
        if differing is not None:
            check_equal(int(m.group(4), 16), differing, f"the fields {name}.key differs in")
        if name == "other":
            check_equal(int(m.group(4), 16), int(m.group(2), 16),
                        "other.key differs in every field it binds")

    # The identifier match in the Windows build: the Wine record with real-looking identifiers
    # in place of its placeholders, the key issued for it under another digest (as before a
    # memory upgrade), checked against it and against it with two identifiers changed.
    synthetic = fields[:]
    for place, value in zip(IDENTIFIER_PLACES, ("5A1F0C3E-2B4D-4E6F-8A9B-0C1D2E3F4A5B",
                                                "/CN1296353A0123/", "7XQ2F32")):
        synthetic[place] = value
    synthetic = record_of(synthetic, separators)
    moved = issue_key(ctx, seed, changed_record(synthetic, digest=True))
    cases = [("synthetic", synthetic, "valid", 0x1),
             ("synthetic-other", changed_record(synthetic, False, IDENTIFIER_PLACES[1:]),
              "another machine", 0xD)]
    for name, rec, verdict, differing in cases:
        record_path = os.path.join(work, name + ".record")
        key_path = os.path.join(work, name + ".key")
        with open(record_path, "w", encoding="utf-8", newline="") as f:
            f.write(rec)
        with open(key_path, "w", newline="\n") as f:
            f.write(moved)
        r = ctx.wine.run(check_exe, [windows_path(ctx.setup), "check", public, "2026-12-17",
                                     "--record", windows_path(record_path),
                                     windows_path(key_path)], timeout=300)
        out = r.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
        print(out, end="")
        m = re.search(r": ([a-z ]+) bound=0x([0-9a-f]+) agreeing=0x([0-9a-f]+) "
                      r"differing=0x([0-9a-f]+) digest_only=0", out)
        if check(m is not None, f"kv-key-check gives a verdict on the {name} record", out[:400]):
            check_equal(m.group(1), verdict, f"verdict on the {name} record")
            check_equal(int(m.group(4), 16), differing, f"fields differing on the {name} record")

    # The support tool, beside the program, on the same keys.
    tool = os.path.join(ctx.build, "src", "enrol", "kv-identity.exe")
    for name, want in (("here", "valid"), ("other", "another machine")):
        r = ctx.wine.run(tool, ["--check-key", windows_path(paths[name]), "--verifying-key",
                                public, "--date", "2026-12-17"], timeout=300)
        out = r.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
        print(out, end="")
        check_equal(r.returncode, 0 if want == "valid" else 1, f"kv-identity.exe --check-key {name}")
        check(out.startswith(f"verdict: {want}\n"), f"kv-identity.exe's verdict on {name}.key",
              out[:200], want)
        if name == "other":
            check(f"differs: request.hardware_digest: key " in out and
                  f", this machine {fields[DIGEST_PLACE]}\n" in out,
                  "kv-identity.exe names the digest with both values", out)
    usable = "fewer than two usable identifiers: keys bind by the digest alone" if digest_only \
        else "the identifiers bind"
    return f"Wine's record: {usable}"


# Each field under its stable name, with its management-instrumentation source beside it.
SUPPORT_TOOL_FIELDS = ["fingerprint", "digest", "request.prefix", "request.hardware_digest",
                       "request.product"] + [f"request.{name} [{source}]" for name, source in (
    ("system_type", "Win32_ComputerSystem.SystemType"),
    ("system_product_name", "Win32_ComputerSystemProduct.Name"),
    ("system_product_uuid", "Win32_ComputerSystemProduct.UUID"),
    ("processor_name", "Win32_Processor.Name"),
    ("processor_id", "Win32_Processor.ProcessorID"),
    ("total_physical_memory", "Win32_ComputerSystem.TotalPhysicalMemory"),
    ("board_maker", "Win32_BaseBoard.Manufacturer"),
    ("board_serial_number", "Win32_BaseBoard.SerialNumber"),
    ("firmware_maker", "Win32_BIOS.Manufacturer"),
    ("firmware_serial_number", "Win32_BIOS.SerialNumber"))] + [
    "marketing.owner_name [Win32_ComputerSystem.PrimaryOwnerName]",
    "marketing.host_name [Win32_ComputerSystem.DNSHostName]", "marketing.utc_time"]


def test_support_tool(ctx):
    """kv-identity.exe, beside the program: every field, and a reason beside each value that is
    missing. Wine's WMI fails Get for the owner and host name of Win32_ComputerSystem."""
    # Beside the program in the build (ctx.setup may be a signed copy elsewhere by now).
    tool = os.path.join(ctx.build, "src", "enrol", "kv-identity.exe")
    r = ctx.wine.run(tool, [], timeout=300)
    out = r.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
    print(out, end="")
    check_equal(r.returncode, 0, "kv-identity.exe exit code")
    fields = {}
    names = []
    for line in out.splitlines():
        name, _, value = line.partition(": ")
        names.append(name)
        fields[name] = value
    check_equal(names, SUPPORT_TOOL_FIELDS, "kv-identity.exe prints every field in order")
    fingerprint = fields.get("fingerprint", "").split("  (why: ")[0]
    digest = hashlib.sha256(fingerprint.encode("ascii", "replace")).hexdigest()
    check_equal(fields.get("digest"), digest, "kv-identity.exe digest is SHA-256 of the fingerprint")
    check_equal(fields.get("request.hardware_digest"), digest, "kv-identity.exe request digest")
    for name, value in fields.items():
        if value.split("  (why: ")[0] in ("", "N/A"):
            check(re.search(r"  \(why: .+\)$", value) is not None,
                  f"kv-identity.exe says why {name} is missing", value)
    for name in SUPPORT_TOOL_FIELDS[-3:-1]:
        check(re.fullmatch(r"N/A  \(why: Get: 0x[0-9A-F]{8}\)", fields.get(name, "")) is not None,
              f"kv-identity.exe gives Get's result code for {name}", fields.get(name))
def test_com_apartments(ctx):
    """read_uid_from_wmi called from callers that hold COM in their own ways: each keeps its
    COM as it was, and the records are those of a plain run."""
    records = {}
    for mode in ("plain", "mta", "sta", "security"):
        r = ctx.wine.run(ctx.wine.exe("kv-com-apartment-check"), [windows_path(ctx.setup), mode],
                         timeout=300)
        out = r.stdout.decode("utf-8", "replace").replace("\r\n", "\n")
        print(f"[{mode}] " + "\n".join(l for l in out.splitlines() if not l.startswith("request")))
        check_equal(r.returncode, 0, f"kv-com-apartment-check {mode}")
        check_relocated(out, f"kv-com-apartment-check {mode}")
        request = re.search(r"^request (.*)$", out, re.M)
        marketing = re.search(r"^marketing (.*)$", out, re.M)
        records[mode] = (request.group(1) if request else None,
                         marketing.group(1) if marketing else None)
    for mode in ("mta", "sta", "security"):
        check_equal(records[mode], records["plain"], f"records of the {mode} caller")


def test_console(ctx):
    r = ctx.wine.run(ctx.wine.exe("kv-console-check"), [])
    print(r.stdout.decode("latin-1").replace("\r\n", "\n"), end="")
    check_equal(r.returncode, 0, "kv-console-check")


# The prompt dialog and the message boxes.

def driver_result(process):
    code, out, err = finish(process, "kv-dialog-driver")
    # Its standard output is in text mode: CR LF line ends.
    text = out.decode("latin-1").replace("\r\n", "\n")
    result = re.search(r"^result (-?\d+)", text, re.M)
    answer = re.search(r"^answer (.*)$", text, re.M)
    check_equal(code, 0, "kv-dialog-driver exit code")
    return (int(result.group(1)) if result else None,
            unescape(answer.group(1)) if answer else None)


def screenshot(window, path, what):
    """Keeps a picture of the window, cut from the X display, among the test's outputs."""
    left, top, right, bottom = window.rect
    subprocess.run(["import", "-window", "root", "-crop",
                    f"{right - left}x{bottom - top}+{left}+{top}", "+repage", path], check=True)
    colours = int(subprocess.run(["identify", "-format", "%k", path], check=True,
                                 stdout=subprocess.PIPE).stdout)
    # Caption bar, frame, text and buttons make many colours; a blank or one-colour capture
    # does not.
    check(colours >= 16, f"screenshot of {what} shows it", colours, ">= 16")
    print(f"screenshot {path} ({right - left}x{bottom - top}, {colours} colours)")


def start_prompt(ctx):
    p = ctx.wine.start(ctx.wine.exe("kv-dialog-driver"), ["prompt"])
    return p, ctx.wine.probe(ctx.title)


def check_prompt_window(ctx, w, what):
    check_equal(w.buttons(), [(IDOK, "OK"), (IDCANCEL, "Cancel")], f"{what}: buttons")
    static = w.child("Static", 201)
    check_equal(static[3] if static else None, ctx.prompt_text, f"{what}: prompt text")
    edit = w.child("Edit", 200)
    check_equal(edit[3] if edit else None, "", f"{what}: empty edit box")
    check_equal(w.focus, 200, f"{what}: keyboard focus in the edit box")
    ok_button = w.child("Button", IDOK)
    if static and edit and ok_button:
        # The edit box lies in the lower part of the prompt's rectangle, left of the buttons.
        check(static[2][1] < edit[2][1] < static[2][3] and edit[2][2] < ok_button[2][0],
              f"{what}: edit box placement", (static[2], edit[2], ok_button[2]))


# One run of the prompt dialog per row: what the person types, how they close the dialog, and
# the driver's result and answer ("unchanged": the buffer kept what the driver put in it).
PROMPT_CASES = [
    ("typed address and Enter", "buyer@business.example",
     lambda person, w: person.key("Return", w), (PROMPT_CONFIRMED, b"buyer@business.example")),
    ("OK with an empty edit box", "",
     lambda person, w: person.click_child(w, "Button", IDOK), (PROMPT_CONFIRMED, b"")),
    ("Esc in the prompt", "typed but not sent",
     lambda person, w: person.key("Escape", w), (PROMPT_CANCELLED, b"unchanged")),
    ("close box of the prompt", "typed but not sent",
     lambda person, w: person.click(*w.close), (PROMPT_CANCELLED, b"unchanged")),
    ("Cancel button of the prompt", "typed but not sent",
     lambda person, w: person.click_child(w, "Button", IDCANCEL),
     (PROMPT_CANCELLED, b"unchanged")),
]


def test_prompts(ctx):
    for i, (what, typed, close, want) in enumerate(PROMPT_CASES):
        p, w = start_prompt(ctx)
        if w is None:
            p.kill()
            continue
        check_prompt_window(ctx, w, what)
        if i == 0:
            screenshot(w, os.path.join(ctx.work, "prompt-dialog.png"), "the prompt dialog")
        if typed:
            ctx.person.type(typed, w)
        close(ctx.person, w)
        check_equal(driver_result(p), want, what)


BOX_CAPTION = "KV DIALOG CHECK"
OK_BUTTON = [(IDOK, "OK")]
YES_NO_CANCEL = [(IDCANCEL, "Cancel"), (IDYES, "&Yes"), (IDNO, "&No")]


def box_case(ctx, mode, act, want, what):
    p = ctx.wine.start(ctx.wine.exe("kv-dialog-driver"), [mode])
    w = ctx.wine.probe(BOX_CAPTION)
    if w is None:
        p.kill()
        return
    check("Choose a button." in w.texts(), f"{what}: text", w.texts())
    want_buttons = OK_BUTTON if mode == "box-ok" else YES_NO_CANCEL
    check_equal(w.buttons(), want_buttons, f"{what}: buttons")
    act(w)
    result, _ = driver_result(p)
    if isinstance(want, tuple):
        check(result in want, what, result, want)
    else:
        check_equal(result, want, what)


def test_message_boxes(ctx):
    person = ctx.person
    box_case(ctx, "box-yesnocancel", lambda w: person.key("Return", w), IDYES, "Yes by Enter")
    box_case(ctx, "box-yesnocancel", lambda w: person.click_child(w, "Button", IDYES), IDYES,
             "Yes button")
    box_case(ctx, "box-yesnocancel", lambda w: person.click_child(w, "Button", IDNO), IDNO,
             "No button")
    box_case(ctx, "box-yesnocancel", lambda w: person.click_child(w, "Button", IDCANCEL),
             IDCANCEL, "Cancel button")
    box_case(ctx, "box-yesnocancel", lambda w: person.key("Escape", w), IDCANCEL,
             "Esc in a Yes/No/Cancel box")
    box_case(ctx, "box-yesnocancel", lambda w: person.click(*w.close), IDCANCEL,
             "close box of a Yes/No/Cancel box")
    box_case(ctx, "box-ok", lambda w: person.key("Return", w), IDOK, "OK by Enter")
    # Closing an OK box: Windows gives IDOK, Wine 8 IDCANCEL; the program does not look.
    box_case(ctx, "box-ok", lambda w: person.click(*w.close), (IDOK, IDCANCEL),
             "close box of an OK box")


# The whole program against the registration peer.

class Peer:
    def __init__(self, ctx, name, replies, port=None):
        self.dir = os.path.join(ctx.work, name)
        self.record = os.path.join(self.dir, "peer")
        os.makedirs(self.record, exist_ok=True)
        self.ca = os.path.join(self.dir, "peer-ca.pem")
        args = [ctx.peer_program, "--ca-file", self.ca, "--record", self.record]
        if port is not None:
            args += ["--port", str(port)]
        for reply in replies:
            args += ["--reply", reply]
        self.log = open(os.path.join(self.dir, "peer-stderr"), "wb")
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=self.log)
        line = self.process.stdout.readline().decode().strip()
        if not line.isdigit():
            raise SystemExit(f"registration-peer did not start: {line!r}")
        self.port = int(line)
        self.url = f"https://127.0.0.1:{line}/dr.php"

    def requests(self):
        found = []
        n = 1
        while os.path.exists(os.path.join(self.record, f"request-{n}.body")):
            with open(os.path.join(self.record, f"request-{n}.body"), "rb") as f:
                # Each value byte for byte, as one latin-1 character a byte.
                found.append(urllib.parse.parse_qs(f.read().decode("latin-1"),
                                                   keep_blank_values=True, encoding="latin-1"))
            n += 1
        return found

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
        self.log.close()

    # A peer for the length of a with block: stopped on the way out, however the block ends;
    # what it recorded stays readable after it.
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        return False


def closed_port_url():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    # Nothing listens there once the socket is closed.
    return f"https://127.0.0.1:{port}/dr.php"


def open_records(ctx, req, len_request, marketing, len_marketing, date, label):
    """Opens a pair of sealed values with the vendor's ucid-open, through the offline file's
    form (which carries the first 768 and 384 bytes of the two areas)."""
    path = os.path.join(ctx.work, label + ".ucid")
    with open(path, "wb") as f:
        f.write(f"{req[:1024]}\n{len_request}\n{marketing[:512]}\n{len_marketing}".encode())
    return ucid_open(ctx, path, date, label)


def ucid_open(ctx, path, date, label):
    r = subprocess.run([ctx.ucid_open, "--json", "--date", date, path], stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE)
    if not check_equal(r.returncode, 0, f"ucid-open opens {label}"):
        print(r.stderr.decode(errors="replace"))
        return None
    return json.loads(r.stdout)


def run_program(ctx, name, url, ca, steps, env=None, program=None, wine=None):
    """Runs the program in a directory of its own and plays steps: each is (caption, action)
    where action(window) acts on the window; the window must close before the next step.
    Without program, the end-to-end variant, pointed at url and trusting ca; env is added to
    the environment; wine is the Wine session (default ctx.wine)."""
    wine = wine or ctx.wine
    work = os.path.join(ctx.work, name, "cwd")
    os.makedirs(work, exist_ok=True)
    run_env = {}
    if program is None:
        program = ctx.setup_e2e
        run_env = {"KV_E2E_ENDPOINT": url, "KV_E2E_CA_FILE": windows_path(ca) if ca else ""}
    run_env.update(env or {})
    day = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d")
    p = wine.start(program, [], cwd=work, env=run_env)
    for caption, action in steps:
        w = wine.probe(caption)
        if w is None:
            p.kill()
            break
        action(w)
        wine.wait_gone(caption)
    code, out, err = finish(p, name, timeout=120)
    check_equal(code, 0, f"{name}: exit code")
    return work, day, out.decode("latin-1"), err.decode("latin-1")


def expect_box(ctx, what, buttons, text_part=None, then=None):
    def act(w):
        check_equal(w.buttons(), buttons, f"{what}: buttons")
        if text_part is not None:
            check(any(text_part in t for t in w.texts()), f"{what}: text", w.texts(), text_part)
        (then or (lambda w: ctx.person.key("Return", w)))(w)
    return act


def type_into_prompt(ctx, text, what):
    def act(w):
        edit = w.child("Edit", 200)
        check_equal(edit[3] if edit else None, "", f"{what}: a new, empty prompt")
        ctx.person.type(text, w)
        ctx.person.key("Return", w)
    return act


def check_console(out, what):
    lines = out.replace("\r\n", "\n").split("\n")
    want_start = ["Welcome to KESTRA/VONIX Installer", "Please wait .."]
    check_equal(lines[:2], want_start, f"{what}: console greeting")
    check("Please enter your BUSINESS email address.." in lines, f"{what}: prompt line", lines)


def test_program_accepted(ctx):
    peer = Peer(ctx, "accepted", [peer_reply(VERDICT_ACCEPTED)] * 2)
    address = "buyer@business.example"
    with peer:
        work, day, out, err = run_program(ctx, "accepted", peer.url, peer.ca, [
            (ctx.title, type_into_prompt(ctx, "someone" + ctx.free_mail, "first prompt")),
            ("CHECK EMAIL ADDRESS", expect_box(ctx, "refusal notice", OK_BUTTON,
                                               ctx.free_mail)),
            (ctx.title, type_into_prompt(ctx, address, "prompt after the refusal")),
            ("CHECK EMAIL ADDRESS", expect_box(ctx, "confirmation, No", YES_NO_CANCEL, address,
                                               lambda w: ctx.person.click_child(w, "Button", IDNO))),
            (ctx.title, type_into_prompt(ctx, address, "prompt after No")),
            ("CHECK EMAIL ADDRESS", expect_box(ctx, "confirmation, Yes", YES_NO_CANCEL, address)),
            (ctx.success_caption, expect_box(ctx, "success notice", OK_BUTTON,
                                             "COST FOR 1 COMPUTER IS 1000\u20ac.")),
        ])
    check_console(out, "accepted")
    check_equal(err, "", "accepted: nothing on standard error")
    requests = peer.requests()
    check_equal(len(requests), 2, "accepted: requests received")
    if len(requests) == 2:
        first, final = requests
        check_equal(first.get("email"), ["WaitForEmail"], "first request's email")
        check_equal(final.get("email"), [address], "final request's email")
        for field in ("req", "marketing", "len_request", "len_marketing"):
            check_equal(final.get(field), first.get(field), f"{field} is the same in both")
        check_equal(len(first["req"][0]), 1368, "req length")
        check_equal(len(first["marketing"][0]), 684, "marketing length")
        records = open_records(ctx, first["req"][0], first["len_request"][0],
                               first["marketing"][0], first["len_marketing"][0], day,
                               "accepted request")
        if records is not None:
            print("opened records: " + json.dumps(records, ensure_ascii=False))
            check_records(ctx, records, "accepted")
    check(not os.listdir(work), "accepted: no offline request file", os.listdir(work))


def check_records(ctx, records, what):
    request = records.get("request", {})
    check(request.get("complete") is True, f"{what}: request record opened whole", request)
    check(str(request.get("text", "")).startswith("KESTRAVONIX/C#"), f"{what}: request record",
          request.get("text"))
    if ctx.wine_request_record is not None:
        # The same machine, the same record: what kv-identity-check saw read_uid_from_wmi
        # build under Wine is what came over the wire.
        check_equal(request.get("text"), ctx.wine_request_record,
                    f"{what}: request record holds Wine's values")
    marketing = records.get("marketing", {})
    check(marketing.get("complete") is True, f"{what}: marketing record opened whole", marketing)


def test_native_trust(ctx):
    peer = Peer(ctx, "native-trust", [])
    with peer:
        r = ctx.wine.run(ctx.wine.exe("kv-native-trust-check"), [peer.url])
    print(r.stdout.decode("latin-1").replace("\r\n", "\n"), end="")
    check_equal(r.returncode, 0, "kv-native-trust-check")
    with open(os.path.join(peer.record, "log"), encoding="utf-8") as f:
        events = f.read().split()
    check_equal((len(peer.requests()), events.count("tls-failed")), (0, 2),
                "native trust: no request gets through, both handshakes fail")


def test_program_offline(ctx):
    address = "buyer@business.example"
    work, day, out, err = run_program(ctx, "offline", closed_port_url(), None, [
        (ctx.title, type_into_prompt(ctx, address, "prompt")),
        ("CHECK EMAIL ADDRESS", expect_box(ctx, "confirmation", YES_NO_CANCEL, address)),
        ("ERROR!", expect_box(ctx, "offline notice", OK_BUTTON,
                              ctx.contact_address)),
    ])
    check_console(out, "offline")
    failures = [l for l in err.splitlines() if l.startswith("XX Failed: ")]
    check_equal(len(failures), 2, "offline: a transport failure line for each request")
    name = "UCID_" + day.replace("-", "") + ".txt"
    check_equal(os.listdir(work), [name], "offline: the offline request file")
    path = os.path.join(work, name)
    if os.path.exists(path):
        with open(path, "rb") as f:
            data = f.read()
        check(b"\r" not in data, "offline file has no carriage return (written untranslated)")
        check_equal(data.count(b"\n"), 3, "offline file line feeds")
        lines = data.split(b"\n")
        if len(lines) == 4:
            check_equal(len(data), 1539 + len(lines[1]) + len(lines[3]), "offline file size")
        records = ucid_open(ctx, path, day, "the offline request file")
        if records is not None:
            check_records(ctx, records, "offline")


def test_program_offline_read_only(ctx):
    """The offline request file cannot be made in a read-only folder: the notice says so, with
    the contact address and what to try, and no file stands there. The folder is made immutable
    (chattr +i): the Wine server runs as root, for whom permission bits stop nothing."""
    address = "buyer@business.example"
    work = os.path.join(ctx.work, "offline-read-only", "cwd")
    os.makedirs(work, exist_ok=True)
    if not check(subprocess.run(["chattr", "+i", work]).returncode == 0,
                 "offline, read-only: the folder is made read-only"):
        return
    try:
        work, _, out, err = run_program(ctx, "offline-read-only", closed_port_url(), None, [
            (ctx.title, type_into_prompt(ctx, address, "prompt")),
            ("CHECK EMAIL ADDRESS", expect_box(ctx, "confirmation", YES_NO_CANCEL, address)),
            ("ERROR!", expect_box(ctx, "notice that no file was made", OK_BUTTON,
                                  "could NOT be created in this folder")),
        ])
    finally:
        subprocess.run(["chattr", "-i", work])
    check_console(out, "offline, read-only")
    check_equal(os.listdir(work), [], "offline, read-only: no file, whole or cut, in the folder")


def test_program_cancel(ctx):
    peer = Peer(ctx, "cancel", [peer_reply(VERDICT_MALFORMED)])
    address = "buyer@business.example"
    with peer:
        work, day, out, err = run_program(ctx, "cancel", peer.url, peer.ca, [
            (ctx.title, type_into_prompt(ctx, address, "prompt")),
            ("CHECK EMAIL ADDRESS", expect_box(ctx, "confirmation, close box", YES_NO_CANCEL,
                                               address,
                                               lambda w: ctx.person.click(*w.close))),
            ("INFO", expect_box(ctx, "cancel notice", OK_BUTTON,
                                "You cancelled the installation!!")),
        ])
        work2, _, _, _ = run_program(ctx, "cancel-at-prompt", peer.url, peer.ca, [
            (ctx.title, lambda w: ctx.person.key("Escape", w)),
            ("INFO", expect_box(ctx, "cancel notice after Esc", OK_BUTTON,
                                "You cancelled the installation!!")),
        ])
    emails = [r.get("email") for r in peer.requests()]
    check_equal(emails, [["WaitForEmail"], ["WaitForEmail"]],
                "cancel: only the first request of each run is sent")
    check(not os.listdir(work) and not os.listdir(work2), "cancel: no offline request file")


def test_program_prompt(ctx):
    """The prompt as the program itself shows it, with its manifest: Common Controls 6 draws
    the controls (its comctl32.dll from WinSxS is loaded), and a screenshot is kept."""
    def look(w):
        r = ctx.wine.run(ctx.wine.exe("kv-resource-check"), ["--window", ctx.title])
        modules = re.findall(r"^module (.*?)\r?$", r.stdout.decode("utf-8", "replace"), re.M)
        v6 = [m for m in modules if re.search(
            r"\\winsxs\\amd64_microsoft\.windows\.common-controls_6595b64144ccf1df_6\.[^\\]*"
            r"\\comctl32\.dll$", m, re.I)]
        check(len(v6) == 1, "the program's controls come from Common Controls 6", modules)
        screenshot(w, os.path.join(ctx.work, "program-prompt-dialog.png"),
                   "the program's prompt")
        check_prompt_window(ctx, w, "the program's prompt")
        ctx.person.key("Escape", w)

    run_program(ctx, "program-prompt", closed_port_url(), None, [
        (ctx.title, look),
        ("INFO", expect_box(ctx, "cancel notice", OK_BUTTON,
                            "You cancelled the installation!!")),
    ])


# --- every ANSI code page ---------------------------------------------------------------------

SUCCESS_TEXT = (
    "WE WILL CHECK YOUR PRODUCT OR EVALUATION KEY REQUEST WITHIN 48 HOURS. TO PROCEED FURTHER WE "
    "NEED YOU TO STATE THE LICENSE YOU WANT TO HAVE FOR >>THIS COMPUTER<< IN EMAIL FORM. AFTER "
    "YOU WIRE-TRANSFER THE PRICE FOR REQUESTED FEATURES, WE WILL SEND YOU THE PRODUCT KEY(s) AND "
    "KESTRAVONIX SETUP FILE. 1 DEVELOPMENT LICENSE COST FOR 1 COMPUTER IS 1000\u20ac. IF THIS IS "
    "YOUR FIRST PURCHASE/REQUEST, WE WILL CONTACT YOU WITHIN 48 HOURS TO SHOW A DEMO TO YOU ABOUT "
    "CAPABILITIES OF KESTRAVONIX/TALIX9.")

# The locale Wine takes the ANSI code page from, that code page (as Python names it), and a
# letter of it beyond ASCII, typed into the address.
LOCALES = [
    ("default", "en_US.UTF-8", "cp1252", "\u00e9"),
    ("russian", "ru_RU.UTF-8", "cp1251", "\u0434"),
    ("japanese", "ja_JP.UTF-8", "cp932", "\u65e5"),
]


def test_code_pages(ctx):
    """The whole flow in each locale: the program's own texts (the euro sign of the success
    notice) read back from the window as Windows-1252 defines them, the confirmation showing
    the letter as typed, and the address reaching the service in the bytes of the active
    code page, as the dialog delivered it."""
    for name, lang, codec, letter in LOCALES:
        address = f"k{letter}@business.example"
        peer = Peer(ctx, f"code-page-{name}", [peer_reply(VERDICT_ACCEPTED)] * 2)

        def notice(w, name=name):
            check(SUCCESS_TEXT in w.texts(), f"{name}: the success notice's text", w.texts(),
                  SUCCESS_TEXT)
            screenshot(w, os.path.join(ctx.work, f"success-notice-{name}.png"),
                       f"the success notice ({name})")
            ctx.person.key("Return", w)

        def confirmation(w, name=name, address=address):
            # Wine names the buttons in the locale's language; their ids stay.
            check_equal([b[0] for b in w.buttons()], [2, 6, 7], f"{name}: confirmation buttons")
            check(any(f"[ {address} ]" in t for t in w.texts()),
                  f"{name}: the confirmation shows the address as typed", w.texts(), address)
            ctx.person.key("Return", w)

        def prompt(w, name=name, letter=letter):
            # xdotool types only what the X keyboard map holds; the letter comes as an input
            # method would hand it over.
            ctx.person.type("k", w)
            ctx.wine.insert(ctx.title, 200, letter)
            ctx.person.type("@business.example", w)
            ctx.person.key("Return", w)

        try:
            work, day, out, err = run_program(ctx, f"code-page-{name}", peer.url, peer.ca, [
                (ctx.title, prompt),
                ("CHECK EMAIL ADDRESS", confirmation),
                (ctx.success_caption, notice),
            ], env={"LANG": lang, "LC_ALL": lang})
        finally:
            peer.stop()
        check_equal(err, "", f"{name}: nothing on standard error")
        emails = [r.get("email") for r in peer.requests()]
        check_equal(emails, [["WaitForEmail"], [address.encode(codec).decode("latin-1")]],
                    f"{name}: the addresses sent, in {codec}")


# --- default trust: a vendor release build and the Windows certificate store -----------------

def own_prefix_session(ctx, name):
    """A Wine session on a copy of the main prefix, for a test that changes the prefix: the
    main session stops while it runs (one Wine desktop in the display at a time)."""
    ctx.wine.stop()
    subprocess.run([ctx.wine.server, "-w"], env=ctx.wine.env, stderr=subprocess.DEVNULL)
    prefix = os.path.join(ctx.work, name + "-prefix")
    t0 = time.time()
    shutil.copytree(ctx.wine.env["WINEPREFIX"], prefix, symlinks=True)
    print(f"copied the Wine prefix to {prefix} in {time.time() - t0:.1f} s")
    wine = Wine(prefix, ctx.build)
    wine.scratch = os.path.join(ctx.work, name + "-output")
    os.makedirs(wine.scratch)
    ctx.person.desktop = None
    wine.prepare_prefix()
    return wine


def back_to_main_session(ctx, wine):
    wine.stop()
    subprocess.run([wine.server, "-w"], env=wine.env, stderr=subprocess.DEVNULL)
    shutil.rmtree(wine.env["WINEPREFIX"], ignore_errors=True)
    ctx.person.desktop = None
    ctx.wine.prepare_prefix()


def test_default_trust(ctx):
    """kestravonix-setup.exe as a vendor builds a release (no authority file: the Windows
    certificate store), its endpoint the test peer's fixed port: in a prefix of the test's own,
    the peer's new authority is in no store and both handshakes fail (offline path); added to
    the trusted root store through the CryptoAPI, it is trusted and the request accepted."""
    if not check(ctx.release is not None, "a vendor release build (--release-build)"):
        return
    check_equal(cache_value(ctx.release, "KV_CA_BUNDLE"), "", "the release build's KV_CA_BUNDLE")
    endpoint = cache_value(ctx.release, "KV_REGISTRATION_ENDPOINT")
    m = re.match(r"^https://127\.0\.0\.1:(\d+)/dr\.php$", endpoint)
    if not check(m is not None, "the release build's endpoint is on loopback", endpoint):
        return
    program = os.path.join(ctx.release, "src", "enrol", "kestravonix-setup.exe")
    address = "buyer@business.example"
    prompt_and_yes = [
        (ctx.title, type_into_prompt(ctx, address, "trust: prompt")),
        ("CHECK EMAIL ADDRESS", expect_box(ctx, "trust: confirmation", YES_NO_CANCEL, address)),
    ]
    peer = Peer(ctx, "default-trust", [peer_reply(VERDICT_ACCEPTED)] * 2, port=int(m.group(1)))
    wine = own_prefix_session(ctx, "default-trust")
    try:
        store = wine.run(wine.exe("kv-root-store"), ["has", windows_path(peer.ca)])
        check_equal(store.returncode, 1, "the peer's authority is in no store of the new prefix")
        work, day, out, err = run_program(ctx, "trust-not-in-store", None, None, prompt_and_yes + [
            ("ERROR!", expect_box(ctx, "trust: offline notice", OK_BUTTON, ctx.contact_address)),
        ], program=program, wine=wine)
        failures = [l for l in err.splitlines() if l.startswith("XX Failed: ")]
        check_equal(len(failures), 2, "not in store: a transfer failure line for each request")
        print("\n".join(f"expected (the authority is in no store): {l}" for l in failures))
        check_equal(len(os.listdir(work)), 1, "not in store: the offline request file")
        check_equal(len(peer.requests()), 0, "not in store: no request gets through")

        store = wine.run(wine.exe("kv-root-store"), ["add", windows_path(peer.ca)])
        print(store.stdout.decode("latin-1").strip())
        check_equal(store.returncode, 0, "kv-root-store adds the authority to ROOT")
        work, day, out, err = run_program(ctx, "trust-in-store", None, None, prompt_and_yes + [
            (ctx.success_caption, expect_box(ctx, "trust: success notice", OK_BUTTON,
                                             "COST FOR 1 COMPUTER IS 1000\u20ac.")),
        ], program=program, wine=wine)
        check_equal(err, "", "in store: nothing on standard error")
        check_equal(os.listdir(work), [], "in store: no offline request file")
        check_equal([r.get("email") for r in peer.requests()],
                    [["WaitForEmail"], [address]], "in store: both requests accepted")
    finally:
        peer.stop()
        back_to_main_session(ctx, wine)
    with open(os.path.join(peer.record, "log"), encoding="utf-8") as f:
        events = f.read().split()
    check_equal(events.count("tls-failed"), 2, "the peer saw the two refused handshakes")


# --- through an HTTP proxy ------------------------------------------------------------------

def listening(port):
    """Whether something listens on 127.0.0.1:port, from the kernel's socket table (looking
    makes no connection that the proxy would log)."""
    local = f"0100007F:{port:04X}"
    with open("/proc/net/tcp", encoding="ascii") as f:
        return any(line.split()[1:2] == [local] and line.split()[3] == "0A"
                   for line in f.readlines()[1:])


class Proxy:
    """tinyproxy on 127.0.0.1, tunnelling CONNECT to connect_port only (403 for any other)."""

    def __init__(self, ctx, name, connect_port):
        self.dir = os.path.join(ctx.work, name)
        os.makedirs(self.dir, exist_ok=True)
        import socket
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            self.port = s.getsockname()[1]
        self.log = os.path.join(self.dir, "tinyproxy.log")
        config = os.path.join(self.dir, "tinyproxy.conf")
        with open(config, "w", encoding="utf-8") as f:
            f.write(f"Listen 127.0.0.1\nPort {self.port}\nTimeout 30\nMaxClients 8\n"
                    f"Allow 127.0.0.1\nConnectPort {connect_port}\nDisableViaHeader Yes\n"
                    f"LogLevel Connect\nLogFile \"{self.log}\"\n")
        self.output = open(os.path.join(self.dir, "tinyproxy-output"), "wb")
        self.process = subprocess.Popen(["tinyproxy", "-d", "-c", config], stdout=self.output,
                                        stderr=subprocess.STDOUT)
        deadline = time.time() + 10
        while not listening(self.port):
            if time.time() > deadline or self.process.poll() is not None:
                raise SystemExit(f"tinyproxy did not start on port {self.port}")
            time.sleep(0.05)
        self.url = f"http://127.0.0.1:{self.port}"

    def lines(self, marker):
        if not os.path.exists(self.log):
            return []
        with open(self.log, encoding="utf-8", errors="replace") as f:
            return [line.split("): ", 1)[1].strip() for line in f
                    if marker in line and "): " in line]

    def requests(self):
        return self.lines("]: Request (file descriptor ")

    def connections(self):
        return len(self.lines("]: Connect (file descriptor "))

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
        self.output.close()


def test_proxy(ctx):
    """libcurl's own proxy variables in the Windows build: https_proxy reaches the service
    through a CONNECT tunnel, NO_PROXY naming the service's host goes straight there, and a
    tunnel that the proxy refuses ends on the offline path."""
    address = "buyer@business.example"
    steps_to_yes = [
        (ctx.title, type_into_prompt(ctx, address, "proxy: prompt")),
        ("CHECK EMAIL ADDRESS", expect_box(ctx, "proxy: confirmation", YES_NO_CANCEL, address)),
    ]
    success = (ctx.success_caption, expect_box(ctx, "proxy: success notice", OK_BUTTON,
                                               "COST FOR 1 COMPUTER IS 1000\u20ac."))
    offline = ("ERROR!", expect_box(ctx, "proxy: offline notice", OK_BUTTON, ctx.contact_address))
    peer = Peer(ctx, "proxy", [peer_reply(VERDICT_ACCEPTED)] * 4)
    proxy = Proxy(ctx, "proxy", peer.port)
    refusing = Proxy(ctx, "proxy-refusing", peer.port ^ 1)
    tunnel = f"CONNECT 127.0.0.1:{peer.port} HTTP/1.1"
    try:
        _, _, _, err = run_program(ctx, "proxy-tunnel", peer.url, peer.ca,
                                   steps_to_yes + [success], env={"https_proxy": proxy.url})
        check_equal(err, "", "tunnel: nothing on standard error")
        check_equal(proxy.requests(), [tunnel, tunnel], "tunnel: both requests through CONNECT")
        check_equal(len(peer.requests()), 2, "tunnel: both requests reach the service")

        _, _, _, err = run_program(ctx, "proxy-bypassed", peer.url, peer.ca,
                                   steps_to_yes + [success],
                                   env={"https_proxy": proxy.url, "NO_PROXY": "127.0.0.1"})
        check_equal(err, "", "NO_PROXY: nothing on standard error")
        check_equal(proxy.connections(), 2, "NO_PROXY: no further connection to the proxy")
        check_equal(len(peer.requests()), 4, "NO_PROXY: both requests reach the service")

        work, _, _, err = run_program(ctx, "proxy-refused", peer.url, peer.ca,
                                      steps_to_yes + [offline],
                                      env={"https_proxy": refusing.url})
        failures = [l for l in err.splitlines() if l.startswith("XX Failed: ")]
        print("\n".join(failures))
        check_equal(len(failures), 2, "refused tunnel: a transfer failure line for each request")
        check_equal(refusing.requests(), [tunnel, tunnel], "refused tunnel: both asked for")
        check_equal(len(peer.requests()), 4, "refused tunnel: nothing more reaches the service")
        check_equal(len(os.listdir(work)), 1, "refused tunnel: the offline request file")
    finally:
        refusing.stop()
        proxy.stop()
        peer.stop()


TESTS = [
    # First: the later tests take the signed programs that it makes.
    ("signing", test_signing),
    ("resources", test_resources),
    ("export-table", test_export_table),
    ("exports", test_exports_through_loadlibrary),
    ("relocation-check", test_relocation_check),
    ("base64-variant-exports", test_base64_variant_exports),
    ("base64-vector-moves", test_base64_vector_moves),
    ("base64-paths", test_base64_paths),
    ("identity", test_identity),
    ("support-tool", test_support_tool),
    ("com-apartments", test_com_apartments),
    ("key-check", test_key_check),
    ("console", test_console),
    ("native-trust", test_native_trust),
    ("prompts", test_prompts),
    ("message-boxes", test_message_boxes),
    ("program-prompt", test_program_prompt),
    ("program-accepted", test_program_accepted),
    ("program-offline", test_program_offline),
    ("program-offline-read-only", test_program_offline_read_only),
    ("program-cancel", test_program_cancel),
    ("code-pages", test_code_pages),
    ("proxy", test_proxy),
    ("default-trust", test_default_trust),
]


class Context:
    pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--host-build", required=True)
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--release-build",
                        help="a windows preset build configured as a vendor release: empty "
                        "KV_CA_BUNDLE, endpoint https://127.0.0.1:PORT/dr.php")
    parser.add_argument("--only", nargs="*")
    args = parser.parse_args()

    ctx = Context()
    ctx.build = os.path.abspath(args.build)
    ctx.release = os.path.abspath(args.release_build) if args.release_build else None
    ctx.work = os.path.abspath(args.work)
    shutil.rmtree(ctx.work, ignore_errors=True)
    os.makedirs(ctx.work)
    ctx.setup = os.path.join(ctx.build, "src", "enrol", "kestravonix-setup.exe")
    ctx.setup_e2e = os.path.join(ctx.build, "tests", "windows", "kestravonix-setup-e2e-win.exe")
    ctx.setup_base64 = os.path.join(ctx.build, "tests", "windows",
                                    "kestravonix-setup-base64-win.exe")
    ctx.peer_program = os.path.join(args.host_build, "tests", "support", "registration-peer")
    ctx.ucid_open = os.path.join(args.host_build, "tools", "ucid-open", "ucid-open")
    ctx.key_fixture = os.path.join(args.host_build, "tests", "key", "kv-key-fixture")
    web = cache_value(ctx.build, "KV_VENDOR_WEB_ADDRESS")
    ctx.contact_address = cache_value(ctx.build, "KV_VENDOR_CONTACT_ADDRESS")
    ctx.title = f"KESTRA/VONIX Installer [{web}]"
    ctx.prompt_text = (
        "We need your BUSINESS email address to continue installation. EMAIL address will be "
        "ASSOCIATED with this computer and REQUIRED FOR correspondence, support && DOWNLOAD. "
        "Please enter your BUSINESS email to continue :")
    ctx.success_caption = "THANK YOU FOR YOUR INTEREST & PURCHASING OUR PRODUCTS. THANK YOU."
    ctx.free_mail = cache_value(ctx.build, "KV_FREE_MAIL_DOMAINS").split(";")[0]
    ctx.wine_request_record = None
    ctx.wine = Wine(os.path.abspath(args.prefix), ctx.build)
    ctx.wine.scratch = os.path.join(ctx.work, "output")
    os.makedirs(ctx.wine.scratch)
    ctx.person = Person()

    started = time.time()
    with ctx.wine:
        for name, test in TESTS:
            if args.only and name not in args.only:
                continue
            before = len(FAILURES)
            t0 = time.time()
            # A test may return a note, such as the parts it skipped.
            note = test(ctx)
            verdict = "ok" if len(FAILURES) == before else "FAILED"
            note = f", {note}" if note else ""
            print(f"---- {name}: {verdict} ({time.time() - t0:.1f} s{note})", flush=True)
    print(f"wine tests: {len(FAILURES)} failed check(s), {time.time() - started:.0f} s")
    return 1 if FAILURES else 0


if __name__ == "__main__":
    sys.exit(main())
