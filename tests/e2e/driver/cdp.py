"""A small client of the browser's DevTools protocol over its loopback WebSocket.

One connection to the browser target; pages and workers are reached through flattened sessions
(Target.attachToTarget with "flatten"), so that one socket carries every command and event.
Every wait is bounded.
"""
import json
import queue
import threading
import time
import urllib.request

import websocket


class CdpError(Exception):
    pass


class Connection:
    def __init__(self, port, timeout=30.0):
        self.port = port
        version = json.load(urllib.request.urlopen(f"http://127.0.0.1:{port}/json/version", timeout=timeout))
        self._socket = websocket.create_connection(version["webSocketDebuggerUrl"], timeout=timeout,
                                                   suppress_origin=True, enable_multithread=True)
        self._lock = threading.Lock()
        self._next_id = 0
        self._pending = {}
        self._events = []
        self._event_cond = threading.Condition()
        self._closed = False
        self._reader = threading.Thread(target=self._read, name="cdp-reader", daemon=True)
        self._reader.start()

    def close(self):
        self._closed = True
        try:
            self._socket.close()
        except Exception:
            pass

    def _read(self):
        while not self._closed:
            try:
                text = self._socket.recv()
            except Exception:
                break
            if not text:
                break
            message = json.loads(text)
            if "id" in message:
                with self._lock:
                    slot = self._pending.pop(message["id"], None)
                if slot is not None:
                    slot.put(message)
            else:
                with self._event_cond:
                    self._events.append(message)
                    self._event_cond.notify_all()
        self._closed = True
        with self._lock:
            pending = list(self._pending.values())
            self._pending.clear()
        for slot in pending:
            slot.put({"error": {"message": "connection closed"}})
        with self._event_cond:
            self._event_cond.notify_all()

    @property
    def closed(self):
        return self._closed

    def call(self, method, params=None, session=None, timeout=30.0):
        slot = queue.Queue(maxsize=1)
        with self._lock:
            self._next_id += 1
            ident = self._next_id
            self._pending[ident] = slot
        message = {"id": ident, "method": method, "params": params or {}}
        if session is not None:
            message["sessionId"] = session
        try:
            self._socket.send(json.dumps(message))
        except Exception as error:
            with self._lock:
                self._pending.pop(ident, None)
            raise CdpError(f"{method}: cannot send: {error}")
        try:
            answer = slot.get(timeout=timeout)
        except queue.Empty:
            with self._lock:
                self._pending.pop(ident, None)
            raise CdpError(f"{method}: no answer within {timeout} s")
        if "error" in answer:
            raise CdpError(f"{method}: {answer['error'].get('message')} {answer['error'].get('data', '')}")
        return answer.get("result", {})

    def wait_event(self, method, predicate=None, session=None, timeout=30.0, since=0):
        """The first event `method` (of `session`, when given) from index `since` that matches."""
        deadline = time.monotonic() + timeout
        index = since
        with self._event_cond:
            while True:
                while index < len(self._events):
                    event = self._events[index]
                    index += 1
                    if event.get("method") != method:
                        continue
                    if session is not None and event.get("sessionId") != session:
                        continue
                    if predicate is None or predicate(event.get("params", {})):
                        return event.get("params", {})
                left = deadline - time.monotonic()
                if left <= 0 or self._closed:
                    raise CdpError(f"no event {method} within {timeout} s")
                self._event_cond.wait(left)

    def event_mark(self):
        with self._event_cond:
            return len(self._events)

    # Targets.

    def targets(self):
        return self.call("Target.getTargets")["targetInfos"]

    def attach(self, target_id):
        return self.call("Target.attachToTarget", {"targetId": target_id, "flatten": True})["sessionId"]

    def evaluate(self, session, expression, timeout=30.0):
        """The value of `expression` in the target, awaiting a promise; a thrown error is raised."""
        result = self.call("Runtime.evaluate", {"expression": expression, "awaitPromise": True,
                                                "returnByValue": True}, session=session, timeout=timeout)
        if "exceptionDetails" in result:
            details = result["exceptionDetails"]
            text = details.get("exception", {}).get("description") or details.get("text")
            raise CdpError(f"evaluation failed: {text}: {expression[:200]}")
        return result.get("result", {}).get("value")


class Page:
    """A tab that the driver opened, attached in its own session."""

    def __init__(self, connection, target_id):
        self.connection = connection
        self.target_id = target_id
        self.session = connection.attach(target_id)
        connection.call("Page.enable", session=self.session)
        connection.call("Runtime.enable", session=self.session)

    def evaluate(self, expression, timeout=30.0):
        return self.connection.evaluate(self.session, expression, timeout)

    def navigate(self, url, timeout=30.0):
        mark = self.connection.event_mark()
        self.connection.call("Page.navigate", {"url": url}, session=self.session, timeout=timeout)
        self.connection.wait_event("Page.loadEventFired", session=self.session, timeout=timeout, since=mark)

    def wait_for(self, expression, timeout=20.0, what=None):
        """Polls a page expression until it is truthy; its last value is returned."""
        deadline = time.monotonic() + timeout
        while True:
            value = self.evaluate(expression)
            if value:
                return value
            if time.monotonic() > deadline:
                raise CdpError(f"page: {what or expression} not true within {timeout} s")
            time.sleep(0.05)

    def click(self, selector):
        """A real mouse click in the middle of the element (input events, not a script's click())."""
        box = self.evaluate(
            "(() => { const e = document.querySelector(%s); if (!e) return null; e.scrollIntoView();"
            " const r = e.getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2]; })()"
            % json.dumps(selector))
        if not box:
            raise CdpError(f"page: no element {selector}")
        self.click_at(box[0], box[1])

    def click_at(self, x, y):
        self.connection.call("Input.dispatchMouseEvent", {"type": "mouseMoved", "x": x, "y": y}, session=self.session)
        for kind in ("mousePressed", "mouseReleased"):
            self.connection.call("Input.dispatchMouseEvent",
                                 {"type": kind, "x": x, "y": y, "button": "left", "clickCount": 1},
                                 session=self.session)

    def close(self):
        self.connection.call("Target.closeTarget", {"targetId": self.target_id})
