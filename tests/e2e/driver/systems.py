"""How a run starts the build's programs, on the system the build is for.

Linux: the programs run as they are. Windows: they run under Wine, every program of a run in the
run's own Wine prefix, so that one wineserver serves the named pipes between them; the browser
stays the Linux one and starts the native-messaging host through a launcher script.
"""
import os
import signal
import subprocess
import time


def _cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return [a.decode("utf-8", "replace") for a in f.read().split(b"\0") if a]
    except OSError:
        return None


class Linux:
    plugin_file = "qvE2ePlugIn.so"
    # Ctrl+C's signal, as the README's run command stops the service host.
    stop_signal = signal.SIGTERM

    def __init__(self, folder):
        self.folder = folder

    def start(self, env):
        pass

    def path(self, path):
        """A file of the machine as the build's programs name it."""
        return path

    def command(self, program, *arguments):
        return [program, *arguments]

    def module_in_installation(self, install, name):
        # The installation's registry names the install folder C:\bin.
        return "C:\\bin\\" + name

    def host_path(self, program):
        """What the browser's host manifest names: the native-messaging host itself."""
        return program

    def program_of(self, pid, install):
        """(name, arguments) of a process that runs a program of `install`, else None."""
        try:
            exe = os.readlink(f"/proc/{pid}/exe")
        except OSError:
            return None
        if not exe.startswith(install + "/"):
            return None
        arguments = _cmdline(pid)
        return (os.path.basename(exe), arguments) if arguments is not None else None

    def close(self):
        pass


class Wine:
    plugin_file = "qvE2ePlugIn.dll"
    # Wine gives SIGINT to a console program as Ctrl+C (CTRL_C_EVENT to its console handler).
    stop_signal = signal.SIGINT
    # No display: windows go to Wine's null graphics driver. It is in the user's hive before the
    # prefix is made, so that the desktop Wine starts while making it already uses that driver (set
    # afterwards, the first program of the prefix finds no desktop window and creates no window).
    USER_HIVE = "WINE REGISTRY Version 2\n\n[Software\\\\Wine\\\\Drivers]\n\"Graphics\"=\"null\"\n"
    # No debugger waits for a program that crashes: it ends at once with its exception code.
    SETTINGS = ("REGEDIT4\r\n\r\n"
                "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug]\r\n"
                "\"Debugger\"=\"\"\r\n")

    def __init__(self, folder, wine="wine"):
        self.folder = folder
        self.wine = wine
        self.prefix = os.path.join(folder, "wine")
        self.server = None
        self.log_path = os.path.join(folder, "wine.log")
        self.env = None

    # The prefix's server stays this long after its last program, so that Wine's own processes
    # stay between the run's programs; a run that was killed leaves nothing for longer.
    SERVER_STAYS_S = 60

    def start(self, env):
        """A fresh prefix with a server that stays until close(), so that Wine's own processes start
        now, with no pipe of ours as their output, and stay for every program of the run."""
        env.update(WINEPREFIX=self.prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
        self.env = env
        os.makedirs(self.prefix, exist_ok=True)
        with open(os.path.join(self.prefix, "user.reg"), "w") as f:
            f.write(self.USER_HIVE)
        with open(self.log_path, "ab") as log:
            self.server = subprocess.Popen([self._server_program(), "-f", f"-p{self.SERVER_STAYS_S}"], env=env, stdin=subprocess.DEVNULL,
                                           stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
            for command in ([self.wine, "wineboot", "--init"], [self.wine, "regedit", "/S", self._settings()]):
                result = subprocess.run(command, env=env, stdin=subprocess.DEVNULL, stdout=log,
                                        stderr=subprocess.STDOUT, timeout=120)
                if result.returncode != 0:
                    raise RuntimeError(f"{' '.join(command)} failed ({result.returncode}): see {self.log_path}")

    def _server_program(self):
        beside = os.path.join(os.path.dirname(os.path.realpath(self.wine)), "wineserver")
        return beside if os.access(beside, os.X_OK) else "wineserver"

    def _settings(self):
        path = os.path.join(self.folder, "wine-settings.reg")
        with open(path, "w", newline="") as f:
            f.write(self.SETTINGS)
        return self.path(path)

    def path(self, path):
        # Wine's drive Z: is the root of the file system.
        return "Z:" + os.path.abspath(path).replace("/", "\\")

    def command(self, program, *arguments):
        return [self.wine, program + ".exe", *arguments]

    def module_in_installation(self, install, name):
        return self.path(os.path.join(install, "bin", name))

    def host_path(self, program):
        """A launcher that runs the host under Wine in the run's prefix; its standard input and
        output are the browser's pipes, passed through untouched."""
        launcher = os.path.join(self.folder, "qvNativeHost-wine")
        with open(launcher, "w") as f:
            f.write("#!/bin/sh\n"
                    f"export WINEPREFIX='{self.prefix}' WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml='\n"
                    f"exec '{self.wine}' '{program}.exe' \"$@\"\n")
        os.chmod(launcher, 0o755)
        return launcher

    def program_of(self, pid, install):
        # Under Wine every program's executable is Wine's loader; its command line starts with the
        # program's file as it was given to wine.
        arguments = _cmdline(pid)
        if not arguments or not arguments[0].startswith(install + "/"):
            return None
        name = os.path.basename(arguments[0])
        return (name[:-4] if name.lower().endswith(".exe") else name), arguments

    def close(self, timeout=30):
        """Ends every process of the prefix and its server."""
        if self.server is None:
            return
        try:
            subprocess.run([self._server_program(), "-k"], env=self.env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=timeout)
        except subprocess.TimeoutExpired:
            pass
        try:
            self.server.wait(timeout)
        except subprocess.TimeoutExpired:
            try:
                os.killpg(self.server.pid, signal.SIGKILL)
            except OSError:
                pass
            self.server.wait(10)
        self.server = None
        # Wine's own processes of the prefix end with their server; any left are ended here.
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            left = self.processes_of_prefix()
            if not left:
                break
            for pid in left:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
            time.sleep(0.1)

    def processes_of_prefix(self):
        found = []
        wanted = ("WINEPREFIX=" + self.prefix).encode()
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/environ", "rb") as f:
                    if wanted in f.read().split(b"\0"):
                        found.append(int(entry))
            except OSError:
                pass
        return found
