"""The end-to-end scenarios; each takes a fresh harness and raises on the first failed check."""
import os

from harness import E2eFailure, wait_until

# Generous bounds: eight builds and test runs share the machine.
START = 60
STEP = 30


def check(condition, what):
    if not condition:
        raise E2eFailure(what)


def native_hosts(h):
    """The installation's native-messaging hosts that run now, with their arguments."""
    found = []
    for pid, exe in h.processes_of_installation():
        if os.path.basename(exe) != "qvNativeHost":
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                found.append((pid, [a.decode() for a in f.read().split(b"\0") if a]))
        except OSError:
            pass
    return found


def start_all(h):
    h.make_installation()
    h.start_host(START)
    h.start_pages()
    h.start_browser(START)


def wait_connected(h):
    """The extension's port to the host is open and the host reached the service host's channel."""
    wait_until(lambda: (h.ext_state() or {}).get("connected"), STEP, "the extension connects to its native host")
    origin = f"chrome-extension://{h.extension_id}/"
    hosts = wait_until(lambda: native_hosts(h), STEP, "Chromium starts the installation's qvNativeHost")
    check(any(len(args) >= 2 and args[1] == origin for _, args in hosts),
          f"the native host was not given the extension's origin {origin}: {hosts}")
    return hosts


def stop_cleanly(h):
    """Browser closed, then the service host stopped: Stop returns, the module's objects go, it unloads."""
    h.stop_browser()
    wait_until(lambda: not native_hosts(h), STEP, "the native host ends with the browser")
    code = h.stop_host(START)
    check(code == 0, f"the service host ended with {code} (5: objects of the module were left alive)")
    check("qvUserSessionHost qvUserSessionHost.cpp:6 stopped" in h.trace(),
          "the service host did not trace that it unloaded the module")
    check(not h.processes_of_installation(), f"left running: {h.processes_of_installation()}")


def scenario_connect(h):
    start_all(h)
    wait_connected(h)
    stop_cleanly(h)


SCENARIOS = {
    "connect": scenario_connect,
}
