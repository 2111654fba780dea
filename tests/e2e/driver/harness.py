"""What every end-to-end run stands on: a fresh installation with the test plug-in, the service host,
a loopback web server with the test pages, and a headless Chromium with the test extension.

Everything it starts it stops again, with bounded waits; a failure prints the service host's trace,
the browser's log, the plug-in's record and the web server's log.
"""
import functools
import http.server
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import cdp
import systems

HOST_NAME = "com.korvane.qv_nmh"
PLUGIN_CLSID = "{E2E00001-51A7-4C0B-9D1E-6F2A3B4C5D01}"
SKIP = 77


class E2eFailure(Exception):
    pass


def wait_until(predicate, timeout, what, interval=0.05):
    """Polls `predicate` until it gives a true value, which is returned; else E2eFailure."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise E2eFailure(f"{what}: not within {timeout} s")
        time.sleep(interval)


def find_chromium():
    for path in ("/usr/bin/chromium",):
        if os.access(path, os.X_OK):
            return path
    return None


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    log = None

    def log_message(self, format, *args):
        if self.log is not None:
            self.log.append("%s %s" % (self.address_string(), format % args))

    def end_headers(self):
        self.send_header("Cache-Control", "no-store")
        super().end_headers()


class PageServer:
    """The test pages on 127.0.0.1 only, on a port the system picks."""

    def __init__(self, folder):
        self.log = []
        handler = functools.partial(type("Handler", (QuietHandler,), {"log": self.log}), directory=folder)
        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self._server.daemon_threads = True
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, name="pages", daemon=True)
        self._thread.start()

    def url(self, path):
        return f"http://127.0.0.1:{self.port}/{path}"

    def stop(self):
        self._server.shutdown()
        self._server.server_close()


class Record:
    """The plug-in's record: one JSON object a line, appended as the plug-in sees things."""

    def __init__(self, path):
        self.path = path

    def entries(self):
        try:
            with open(self.path, encoding="utf-8", errors="replace") as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return []
        out = []
        for line in lines:
            try:
                out.append(json.loads(line))
            except ValueError:
                pass  # a line being written
        return out

    def find(self, predicate):
        return [e for e in self.entries() if predicate(e)]

    def wait(self, predicate, timeout, what):
        return wait_until(lambda: self.find(predicate), timeout, f"plug-in record: {what}")


class Harness:
    def __init__(self, build, source, name, trace_level="information", wine=None):
        """`wine`: the Wine program that runs the programs of a Windows build, None for a Linux one."""
        self.build = os.path.abspath(build)
        self.source = os.path.abspath(source)
        self.name = name
        self.extension = os.path.join(self.build, "e2e", "extension")
        with open(os.path.join(self.source, "tests", "e2e", "extension", "EXTENSION_ID")) as f:
            self.extension_id = f.read().strip()
        runs = os.path.join(self.build, "e2e", "runs")
        os.makedirs(runs, exist_ok=True)
        self.folder = tempfile.mkdtemp(prefix=name + "-", dir=runs)
        self.install = os.path.join(self.folder, "install")
        self.profile = os.path.join(self.folder, "profile")
        self.trace_path = os.path.join(self.folder, "trace.log")
        self.browser_log_path = os.path.join(self.folder, "browser.log")
        self.host_output_path = os.path.join(self.folder, "host.out")
        self.record = Record(os.path.join(self.folder, "record.jsonl"))
        self.trace_level = trace_level
        self.host = None
        self.browser = None
        self.connection = None
        self.pages = None
        self.worker_session = None
        self._dead_groups = []
        self.system = systems.Wine(self.folder, wine) if wine else systems.Linux(self.folder)
        self.env = self._environment()

    # Environment: nothing of the caller's QV_* settings, so that the installation runs as it is,
    # but the trace's level and file, which the event-tracing stand-in reads on both systems (Wine
    # passes the environment on). The plug-in's record file is a registry value (make_installation).

    def _environment(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith("QV_")}
        env["QV_TRACE"] = self.trace_level
        env["QV_TRACE_FILE"] = self.system.path(self.trace_path)
        # Sanitizer builds: a leak report at the end of a process must not end it with a failure
        # that is not the test's subject; errors still abort.
        env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
        return env

    # Installation.

    def make_installation(self):
        self.system.start(self.env)
        programs = os.path.join(self.build, "bin")
        plugin = os.path.join(self.build, "e2e", self.system.plugin_file)
        install = self.system.path(self.install)
        self._run(self.system.command(os.path.join(programs, "qvInstall"), "--extension-id", self.extension_id,
                                      "--module", self.system.path(plugin), install), "qvInstall")
        self._run(self.system.command(os.path.join(programs, "qvE2eSetup"), "--record",
                                      self.system.path(self.record.path), install, "e2e",
                                      self.system.module_in_installation(self.install, "qvE2ePlugIn.dll"),
                                      PLUGIN_CLSID), "qvE2eSetup")
        manifest = os.path.join(self.install, "NativeMessagingHosts", HOST_NAME + ".json")
        with open(manifest) as f:
            text = json.load(f)
        if text.get("allowed_origins") != [f"chrome-extension://{self.extension_id}/"]:
            raise E2eFailure(f"the host manifest lets in {text.get('allowed_origins')}")
        # Chromium on Linux reads the hosts of a profile from <user-data-dir>/NativeMessagingHosts;
        # the host it starts is the installation's, through Wine for a Windows build.
        hosts = os.path.join(self.profile, "NativeMessagingHosts")
        os.makedirs(hosts, exist_ok=True)
        text["path"] = self.system.host_path(os.path.join(self.install, "bin", "qvNativeHost"))
        with open(os.path.join(hosts, HOST_NAME + ".json"), "w") as f:
            json.dump(text, f, indent=2)
        # The benchmarks' baseline: the echo host, when the build staged it.
        echo = os.path.join(self.build, "e2e", "echohost", "com.korvane.qv_echo.json")
        if os.path.exists(echo):
            shutil.copy(echo, hosts)

    def _run(self, command, what, timeout=120):
        result = subprocess.run(command, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                timeout=timeout, text=True)
        if result.returncode != 0:
            raise E2eFailure(f"{what} failed ({result.returncode}): {result.stdout}")
        return result.stdout

    # The service host, as the README's run command starts it.

    def start_host(self, timeout=60):
        out = open(self.host_output_path, "ab")
        self.host = subprocess.Popen(self.system.command(os.path.join(self.install, "bin", "qvUserSessionHost")),
                                     env=self.env,
                                     stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                     start_new_session=True)
        out.close()
        wait_until(lambda: self.host.poll() is not None or b"channel " in self._host_output(), timeout,
                   "the service host names its channel")
        if self.host.poll() is not None:
            raise E2eFailure(f"the service host ended with {self.host.returncode}")

    def _host_output(self):
        try:
            with open(self.host_output_path, "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    def stop_host(self, timeout=60):
        """Stopped as Ctrl+C would, and the host's exit code once it has ended."""
        if self.host is None:
            return None
        if self.host.poll() is None:
            self.host.send_signal(self.system.stop_signal)
        try:
            code = self.host.wait(timeout)
        except subprocess.TimeoutExpired:
            os.killpg(self.host.pid, signal.SIGKILL)
            self.host.wait(10)
            raise E2eFailure(f"the service host did not stop within {timeout} s")
        return code

    # The web server.

    def start_pages(self):
        self.pages = PageServer(os.path.join(self.source, "tests", "e2e", "pages"))

    # The browser.

    def start_browser(self, timeout=60, headless=True):
        chromium = find_chromium()
        port_file = os.path.join(self.profile, "DevToolsActivePort")
        if os.path.exists(port_file):
            os.remove(port_file)
        command = [chromium, f"--user-data-dir={self.profile}",
                   f"--load-extension={self.extension}", "--remote-debugging-port=0",
                   "--remote-debugging-address=127.0.0.1", "--no-first-run", "--no-default-browser-check",
                   "--disable-background-networking", "--disable-component-update", "--disable-sync",
                   "--password-store=basic", "--use-mock-keychain", "--disable-gpu", "about:blank"]
        if headless:
            command.insert(1, "--headless=new")
        if os.geteuid() == 0:
            command.insert(1, "--no-sandbox")
        log = open(self.browser_log_path, "ab")
        self.browser = subprocess.Popen(command, env=self.env, stdout=log, stderr=subprocess.STDOUT,
                                        stdin=subprocess.DEVNULL, start_new_session=True)
        log.close()

        def port():
            if self.browser.poll() is not None:
                raise E2eFailure(f"the browser ended with {self.browser.returncode}")
            try:
                with open(port_file) as f:
                    first = f.readline().strip()
                return int(first) if first else None
            except (FileNotFoundError, ValueError):
                return None

        self.devtools_port = wait_until(port, timeout, "the browser's DevTools port")
        self.connection = cdp.Connection(self.devtools_port)
        self.worker_session = None

    def kill_browser(self, timeout=30):
        """SIGKILL to the browser's whole process group, as a crash would end it."""
        if self.connection is not None:
            self.connection.close()
            self.connection = None
        if self.browser is not None and self.browser.poll() is None:
            os.killpg(self.browser.pid, signal.SIGKILL)
            self.browser.wait(timeout)
        self.worker_session = None

    def kill_browser_only(self, timeout=30):
        """SIGKILL to the browser's main process alone: its children, the native host among them,
        see it end as they would after a crash."""
        if self.connection is not None:
            self.connection.close()
            self.connection = None
        if self.browser is not None and self.browser.poll() is None:
            os.kill(self.browser.pid, signal.SIGKILL)
            self.browser.wait(timeout)
            self._dead_groups.append(self.browser.pid)
        self.worker_session = None

    def _reap_dead_groups(self):
        for group in self._dead_groups:
            try:
                os.killpg(group, signal.SIGKILL)
            except OSError:
                pass
        self._dead_groups = []

    def stop_browser(self, timeout=30):
        if self.browser is None or self.browser.poll() is not None:
            return
        try:
            if self.connection is not None:
                self.connection.call("Browser.close", timeout=10)
        except cdp.CdpError:
            pass
        try:
            self.browser.wait(timeout)
        except subprocess.TimeoutExpired:
            pass
        if self.browser.poll() is None:
            os.killpg(self.browser.pid, signal.SIGKILL)
            self.browser.wait(timeout)
        if self.connection is not None:
            self.connection.close()
            self.connection = None

    # The extension's service worker and its test face.

    def worker(self, timeout=30):
        if self.worker_session is not None:
            return self.worker_session
        url = f"chrome-extension://{self.extension_id}/background.js"

        def target():
            for info in self.connection.targets():
                if info.get("type") == "service_worker" and info.get("url") == url:
                    return info["targetId"]
            return None

        target_id = wait_until(target, timeout, f"the extension's service worker {url}")
        self.worker_session = self.connection.attach(target_id)
        wait_until(lambda: self.connection.evaluate(self.worker_session, "typeof globalThis.qvTest === 'object'"),
                   timeout, "the extension's test face qvTest")
        return self.worker_session

    def ext(self, expression, timeout=30):
        """Evaluates `qvTest.<expression>` in the extension's service worker."""
        return self.connection.evaluate(self.worker(), "globalThis.qvTest." + expression, timeout)

    def ext_state(self):
        return self.ext("state()")

    def open_page(self, url, timeout=30):
        target = self.connection.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        page = cdp.Page(self.connection, target)
        if url:
            page.navigate(url, timeout)
        return page

    # What a failure prints.

    def trace(self):
        try:
            with open(self.trace_path, encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def dump(self, out=sys.stdout):
        def tail(title, text, lines=200):
            rows = text.splitlines()
            print(f"----- {title} (last {min(lines, len(rows))} of {len(rows)} lines) -----", file=out)
            for row in rows[-lines:]:
                print(row, file=out)

        tail("service host's output", self._host_output().decode("utf-8", "replace"))
        tail("trace of the service host and the native-messaging hosts", self.trace(), 300)
        try:
            with open(self.browser_log_path, encoding="utf-8", errors="replace") as f:
                browser = [row for row in f.read().splitlines() if "dbus" not in row]
        except FileNotFoundError:
            browser = []
        tail("browser's log", "\n".join(browser))
        if self.connection is not None and self.worker_session is not None:
            try:
                tail("extension's log", json.dumps(self.ext("log(100)", timeout=5), indent=1))
            except Exception as error:
                print(f"(the extension's log cannot be had: {error})", file=out)
        try:
            with open(self.record.path, encoding="utf-8", errors="replace") as f:
                tail("plug-in's record", f.read())
        except FileNotFoundError:
            pass
        if self.pages is not None:
            tail("web server's log", "\n".join(self.pages.log), 50)
        wine_log = getattr(self.system, "log_path", None)
        if wine_log is not None and os.path.exists(wine_log):
            with open(wine_log, encoding="utf-8", errors="replace") as f:
                tail("Wine's log", f.read(), 50)
        print(f"----- the run's folder: {self.folder}", file=out)

    # Leftovers: processes that run from this installation.

    def processes_of_installation(self):
        """(pid, program name, arguments) of each process that runs a program of the installation."""
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            program = self.system.program_of(int(entry), self.install)
            if program is not None:
                found.append((int(entry), *program))
        return found

    def close(self, keep):
        try:
            self.stop_browser()
            self._reap_dead_groups()
        finally:
            if self.host is not None and self.host.poll() is None:
                try:
                    self.stop_host(30)
                except E2eFailure:
                    pass
            if self.pages is not None:
                self.pages.stop()
            for pid, _, _ in self.processes_of_installation():
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            self.system.close()
            if not keep:
                shutil.rmtree(self.folder, ignore_errors=True)
