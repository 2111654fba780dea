// The content script of every frame: the page's snapshot for "domContentLoaded", the answers to page
// methods, fills, element and DOM-change listeners, and (in the top frame) the toolbar and
// information bar. It talks only to the service worker, over one port per frame; the service
// worker adds the window, tab and frame ids and speaks to the module.
(() => {
  "use strict";

  // Injected again into a tab that already has it (after a reconnection): keep the first.
  if (globalThis.__qvContentScript) return;
  globalThis.__qvContentScript = true;

  const PORT_NAME = "qv-frame";
  const FIELD_SELECTOR = "input, select, textarea, button";
  const CONTAINER_ID = "qv-surfaces";
  const SURFACE_PREFIX = "qv-surface-";
  const SCROLL_INTERVAL_MS = 250;
  const SETTLE_MS = 100;
  const CLICK_AFTER_MOUSEUP_MS = 500;

  let port = null;
  let sentOnPort = false;
  let fields = [];                 // the elements of the last snapshot, by "referenceIndex"
  const watched = new WeakMap();   // element -> {kinds: Set, lastMouseUp}
  let watchingScroll = false;
  let lastScroll = 0;
  let ajaxObserver = null;
  const surfaces = new Map();      // window type -> {host, frame, doc, observer, timer}

  // ---- the port ------------------------------------------------------------------------------

  function connect() {
    if (!chrome.runtime || !chrome.runtime.id) return;  // the extension went away
    try {
      port = chrome.runtime.connect({ name: PORT_NAME });
    } catch (error) {
      port = null;
      return;
    }
    sentOnPort = false;
    port.onMessage.addListener(onRequest);
    port.onDisconnect.addListener(() => {
      port = null;
      setTimeout(connect, 200);  // the service worker restarted
    });
  }

  function send(message) {
    if (port === null) return;
    try {
      port.postMessage(message);
    } catch (error) {
      port = null;
    }
  }

  function report(message, withFrame) {
    send({ type: "event", message, withFrame });
  }

  // ---- the page's elements as the module reads them ------------------------------------------

  function whole(number) {
    return Number.isFinite(number) ? Math.round(number) : 0;
  }

  function rectOf(element) {
    const rect = element.getBoundingClientRect();
    return { left: whole(rect.left), top: whole(rect.top), right: whole(rect.right), bottom: whole(rect.bottom) };
  }

  // Where the viewport starts on the screen (the browser's own frame above and beside it).
  function viewportOrigin() {
    const side = Math.max(0, (window.outerWidth - window.innerWidth) / 2);
    const top = Math.max(0, window.outerHeight - window.innerHeight - side);
    return { x: whole(window.screenX + side), y: whole(window.screenY + top) };
  }

  function screenRectOf(element, offset = { x: 0, y: 0 }) {
    const rect = rectOf(element);
    const origin = viewportOrigin();
    const dx = origin.x + offset.x;
    const dy = origin.y + offset.y;
    return { left: rect.left + dx, top: rect.top + dy, right: rect.right + dx, bottom: rect.bottom + dy };
  }

  function percentEncoded(text) {
    try {
      return encodeURIComponent(text);
    } catch (error) {
      return encodeURIComponent(text.replace(/[\ud800-\udfff]/g, "\ufffd"));
    }
  }

  function isSecret(element) {
    return element instanceof HTMLInputElement && element.type === "password";
  }

  function typeOf(element) {
    return element.getAttribute("type") || element.tagName.toLowerCase();
  }

  // The element form of the snapshot. A password field's value never leaves the page this way.
  function elementJson(element) {
    const secret = isSecret(element);
    const attributes = {};
    for (const attribute of element.attributes) attributes[attribute.name] = attribute.value;
    let outerHTML = element.outerHTML;
    if (secret) {
      delete attributes.value;
      const copy = element.cloneNode(false);
      copy.removeAttribute("value");
      outerHTML = copy.outerHTML;
    }
    const json = {
      attributes,
      tagName: element.tagName,
      nodeName: element.nodeName,
      nodeType: element.nodeType,
      value: !secret && typeof element.value === "string" ? element.value : "",
      innerText: typeof element.innerText === "string" ? element.innerText : "",
      innerHTML: percentEncoded(element.innerHTML),
      outerHTML,
      width: Math.max(0, whole(element.offsetWidth)),
      height: Math.max(0, whole(element.offsetHeight)),
      boundingClientRect: rectOf(element),
    };
    if (element instanceof HTMLSelectElement) json.nselectedIndex = Math.max(0, element.selectedIndex);
    return json;
  }

  function entryOf(element) {
    return { prop: JSON.stringify(elementJson(element)) };
  }

  function snapshot() {
    fields = [...document.querySelectorAll(FIELD_SELECTOR)];
    return fields.map(entryOf);
  }

  function sendSnapshot() {
    sentOnPort = true;
    send({
      type: "domContentLoaded",
      document: {
        documentURL: location.href,
        documentTitle: document.title,
        documentReferrer: document.referrer,
        documentReadyState: document.readyState,
        collectionData: snapshot(),
        screenX: Math.max(0, whole(window.screenX)),
        screenY: Math.max(0, whole(window.screenY)),
        outerWidth: Math.max(0, whole(window.outerWidth)),
        outerHeight: Math.max(0, whole(window.outerHeight)),
      },
    });
  }

  function textOf(element) {
    if (element instanceof HTMLInputElement || element instanceof HTMLTextAreaElement ||
        element instanceof HTMLSelectElement) {
      return element.value;
    }
    return typeof element.innerText === "string" ? element.innerText : element.textContent || "";
  }

  // A value as typing would leave it: through the element's own setter, with input and change.
  function setValue(element, value) {
    const setter = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(element), "value");
    if (setter && setter.set) setter.set.call(element, value);
    else element.value = value;
    changed(element);
  }

  function changed(element) {
    element.dispatchEvent(new Event("input", { bubbles: true }));
    element.dispatchEvent(new Event("change", { bubbles: true }));
  }

  function setText(element, text) {
    if ("value" in element && (element instanceof HTMLInputElement || element instanceof HTMLTextAreaElement)) {
      setValue(element, text);
    } else {
      element.textContent = text;
    }
  }

  function byIdOrName(id, name) {
    return (id && document.getElementById(id)) || (name && document.getElementsByName(name)[0]) || null;
  }

  // An element by id in the page, then in the rendered surfaces; with the offset of its surface.
  function findElement(id) {
    if (!id) return null;
    const element = document.getElementById(id);
    if (element) return { element, offset: { x: 0, y: 0 } };
    for (const surface of surfaces.values()) {
      const found = surface.doc ? surface.doc.getElementById(id) : null;
      if (found) {
        const rect = surface.frame.getBoundingClientRect();
        return { element: found, offset: { x: whole(rect.left), y: whole(rect.top) } };
      }
    }
    return null;
  }

  function pageMethod(request) {
    const found = findElement(request.id);
    if (!found) return { found: false };
    const element = found.element;
    switch (request.method) {
      case "getelementbyid":
        return { found: true, type: typeOf(element) };
      case "getparentelement": {
        let parent = element.parentElement;
        while (parent && !parent.id) parent = parent.parentElement;
        return parent ? { found: true, id: parent.id, type: typeOf(parent) } : { found: false };
      }
      case "getelementtext":
        return { found: true, text: textOf(element) };
      case "getelementhtml":
        return { found: true, html: request.outer ? element.outerHTML : element.innerHTML, outer: request.outer };
      case "getattributebyname": {
        const name = typeof request.att_name === "string" ? request.att_name : "";
        const value = name ? element.getAttribute(name) : null;
        return { found: true, att_name: name, att_value: value === null ? "" : value };
      }
      case "getelementlocation": {
        const rect = request.loc_type === 1 ? screenRectOf(element, found.offset) : rectOf(element);
        return Object.assign({ found: true }, rect);
      }
      case "setelementtext":
        setText(element, String(request.text ?? ""));
        return { found: true };
      case "setattributebyname":
        element.setAttribute(String(request.att_name), String(request.att_value ?? ""));
        return { found: true };
      case "replaceelementhtml":
        element.outerHTML = String(request.html ?? "");
        return { found: true };
      case "setinnerhtml":
        element.innerHTML = String(request.innerHtml ?? "");
        return { found: true };
      default:
        return { found: false };
    }
  }

  function fill(request) {
    let element = fields[request.referenceIndex];
    if (!element || !element.isConnected || (request.id && element.id !== request.id)) {
      element = byIdOrName(request.id, request.name);
    }
    if (!element) return { filled: false };
    if (request.kind === "text") {
      setValue(element, String(request.value));
    } else if (request.kind === "check") {
      element.checked = request.value === true;
      changed(element);
    } else {
      element.selectedIndex = Number(request.value);
      changed(element);
    }
    return { filled: true };
  }

  function caretOf(element) {
    try {
      return typeof element.selectionStart === "number" ? element.selectionStart : 0;
    } catch (error) {
      return 0;  // inputs without a selection
    }
  }

  // "EventType" 1: a released mouse button (or a click made without one); 0: a released key.
  function watch(request) {
    const element = byIdOrName(request.id, request.name) ||
      (Number.isFinite(request.x) && Number.isFinite(request.y) ? document.elementFromPoint(request.x, request.y) : null);
    if (!element) return { watching: false };
    const kind = request.eventType === 0 ? 0 : 1;
    let record = watched.get(element);
    if (!record) {
      record = { kinds: new Set(), lastMouseUp: 0 };
      watched.set(element, record);
    }
    if (!record.kinds.has(kind)) {
      record.kinds.add(kind);
      if (kind === 1) {
        const mouseUp = (button) => {
          report({ messageName: "zrPellickMouseUp", button, collectionData: [entryOf(element)] }, true);
        };
        element.addEventListener("mouseup", (event) => {
          record.lastMouseUp = Date.now();
          mouseUp(event.button);
        });
        element.addEventListener("click", () => {
          if (Date.now() - record.lastMouseUp > CLICK_AFTER_MOUSEUP_MS) mouseUp(0);
        });
      } else {
        element.addEventListener("keyup", () => {
          report({ messageName: "zrPellick", offset: String(caretOf(element)), collectionData: [entryOf(element)] }, true);
        });
      }
    }
    if (!watchingScroll) {
      watchingScroll = true;
      window.addEventListener("scroll", () => {
        const now = Date.now();
        if (now - lastScroll < SCROLL_INTERVAL_MS) return;
        lastScroll = now;
        report({ messageName: "zrPellickScroll" }, false);
      }, { passive: true });
    }
    return { watching: true };
  }

  function isOurs(node) {
    const box = document.getElementById(CONTAINER_ID);
    return box !== null && (node === box || box.contains(node));
  }

  function watchAjax() {
    if (ajaxObserver !== null) return { watching: true };
    let added = 0;
    let removed = 0;
    let timer = null;
    ajaxObserver = new MutationObserver((records) => {
      for (const record of records) {
        if (isOurs(record.target)) continue;
        for (const node of record.addedNodes) if (!isOurs(node)) added++;
        for (const node of record.removedNodes) if (node.id !== CONTAINER_ID) removed++;
      }
      if (added + removed === 0) return;
      clearTimeout(timer);
      timer = setTimeout(() => {
        report({ messageName: "chromeCallback", origin: "AjaxEventListener", contentData: { added, removed },
                 documentURL: location.href, collectionData: snapshot() }, true);
        added = 0;
        removed = 0;
      }, SETTLE_MS);
    });
    ajaxObserver.observe(document.documentElement || document, { childList: true, subtree: true });
    return { watching: true };
  }

  function analyse() {
    const collectionData = snapshot();
    return {
      documentURL: location.href,
      collectionData,
      contentData: { forms: document.forms.length, fields: fields.length, passwords: fields.filter(isSecret).length },
    };
  }

  // ---- surfaces (top frame only) -------------------------------------------------------------

  function container() {
    let box = document.getElementById(CONTAINER_ID);
    if (!box) {
      box = document.createElement("div");
      box.id = CONTAINER_ID;
      box.style.cssText = "all:initial;position:fixed;left:0;right:0;bottom:0;z-index:2147483647;" +
        "display:flex;flex-direction:column;";
      document.documentElement.appendChild(box);
    }
    return box;
  }

  // The surface's page with the extension's folder as its base, so that its style sheets and
  // images resolve to the staged files by name.
  function surfaceDocument(html, css, rtl, base) {
    const parsed = new DOMParser().parseFromString(html, "text/html");
    const baseElement = parsed.createElement("base");
    baseElement.href = base;
    parsed.head.prepend(baseElement);
    if (css) {
      const style = parsed.createElement("style");
      style.textContent = css;
      parsed.head.appendChild(style);
    }
    if (rtl) parsed.documentElement.setAttribute("dir", "rtl");
    return "<!DOCTYPE html>\n" + parsed.documentElement.outerHTML;
  }

  function surfacePosition(surface) {
    const origin = viewportOrigin();
    const rect = surface.frame.getBoundingClientRect();
    return { x: origin.x + whole(rect.left), y: origin.y + whole(rect.top) };
  }

  function elementsOf(surface) {
    if (!surface.doc) return [];
    const rect = surface.frame.getBoundingClientRect();
    const offset = { x: whole(rect.left), y: whole(rect.top) };
    return [...surface.doc.querySelectorAll("[id]")].map((element) => Object.assign({
      id: element.id, type: typeOf(element), name: element.getAttribute("name") || "",
    }, screenRectOf(element, offset)));
  }

  function surfaceReport(windowType, members) {
    report(Object.assign({ messageName: "chromeHtmlMessage", method_name: "HtmlEvent", window_type: windowType }, members),
           false);
  }

  function surfaceInput(windowType, kind, event) {
    let element = event.target;
    while (element && element.nodeType === 1 && !element.id) element = element.parentElement;
    if (!element || element.nodeType !== 1) element = event.target.nodeType === 1 ? event.target : null;
    const members = {
      event_type: kind,
      id: element ? element.id : "",
      type: element ? typeOf(element) : "",
      name: element ? element.getAttribute("name") || "" : "",
      screenX: whole(event.screenX),
      screenY: whole(event.screenY),
    };
    if (kind === "keyup") {
      Object.assign(members, { altKey: event.altKey, ctrlKey: event.ctrlKey, shiftKey: event.shiftKey,
                               keyCode: whole(event.keyCode) });
    }
    surfaceReport(windowType, members);
  }

  function elementsChanged(windowType, surface) {
    clearTimeout(surface.timer);
    surface.timer = setTimeout(() => {
      if (surfaces.get(windowType) !== surface || !surface.doc) return;
      const position = surfacePosition(surface);
      surfaceReport(windowType, { event_type: "update_elements", screenX: position.x, screenY: position.y,
                                  elements: elementsOf(surface) });
    }, SETTLE_MS / 2);
  }

  function surfaceLoaded(windowType, surface, frame) {
    if (surface.frame !== frame || !frame.contentDocument) return;
    const doc = frame.contentDocument;
    surface.doc = doc;
    const height = Math.max(doc.documentElement.scrollHeight, doc.body ? doc.body.scrollHeight : 0, 16);
    frame.style.height = Math.min(height, 400) + "px";
    doc.addEventListener("click", (event) => surfaceInput(windowType, "click", event), true);
    doc.addEventListener("keyup", (event) => surfaceInput(windowType, "keyup", event), true);
    surface.observer = new MutationObserver(() => elementsChanged(windowType, surface));
    surface.observer.observe(doc.documentElement, { childList: true, subtree: true, attributes: true });
    const position = surfacePosition(surface);
    surfaceReport(windowType, { event_type: "docloaded", screenX: position.x, screenY: position.y,
                                elements: elementsOf(surface) });
  }

  function render(request) {
    const windowType = request.windowType;
    let surface = surfaces.get(windowType);
    if (!surface) {
      const host = document.createElement("div");
      host.id = SURFACE_PREFIX + windowType;
      host.style.cssText = "all:initial;display:block;order:" + (windowType === 1 ? 0 : 1);
      host.attachShadow({ mode: "open" });
      container().appendChild(host);
      surface = { host, frame: null, doc: null, observer: null, timer: null };
      surfaces.set(windowType, surface);
    }
    if (surface.observer) surface.observer.disconnect();
    const frame = document.createElement("iframe");
    // Same origin, so that this script reaches its document; no scripts of its own.
    frame.setAttribute("sandbox", "allow-same-origin");
    frame.style.cssText = "border:0;width:100%;height:32px;display:block;";
    frame.addEventListener("load", () => surfaceLoaded(windowType, surface, frame), { once: true });
    frame.srcdoc = surfaceDocument(String(request.html), String(request.css || ""), request.rtl === true, request.base);
    const style = document.createElement("style");
    style.textContent = ":host{all:initial;display:block}";
    surface.host.shadowRoot.replaceChildren(style, frame);
    Object.assign(surface, { frame, doc: null, observer: null });
    return { rendered: true };
  }

  function close(windowType) {
    const surface = surfaces.get(windowType);
    if (!surface) return { closed: false };
    if (surface.observer) surface.observer.disconnect();
    clearTimeout(surface.timer);
    surface.host.remove();
    surfaces.delete(windowType);
    return { closed: true };
  }

  function isVisible(windowType) {
    const surface = surfaces.get(windowType);
    return { visible: Boolean(surface && surface.host.isConnected && surface.frame && surface.frame.offsetHeight > 0) };
  }

  window.addEventListener("resize", () => {
    for (const [windowType, surface] of surfaces) elementsChanged(windowType, surface);
  });

  // ---- requests of the service worker --------------------------------------------------------

  function handle(request) {
    switch (request.op) {
      case "ping": return {};
      case "resendSnapshot":
        if (document.readyState !== "loading" && (request.force || !sentOnPort)) sendSnapshot();
        return null;
      case "snapshot": return { collectionData: snapshot() };
      case "method": return pageMethod(request);
      case "fill": return fill(request);
      case "watch": return watch(request);
      case "watchAjax": return watchAjax();
      case "analyse": return analyse();
      case "render": return window === window.top ? render(request) : { rendered: false };
      case "close": return close(request.windowType);
      case "isVisible": return isVisible(request.windowType);
      default: return { error: "unknown request " + request.op };
    }
  }

  function onRequest(request) {
    let result;
    try {
      result = handle(request);
    } catch (error) {
      result = { found: false, error: String(error && error.message) };
    }
    if (typeof request.reqId === "number") send({ reqId: request.reqId, result });
  }

  // ---- what the page does --------------------------------------------------------------------

  document.addEventListener("click", (event) => {
    const element = event.target instanceof Element ? event.target.closest(FIELD_SELECTOR) : null;
    if (element && !isOurs(element)) {
      report({ messageName: "FormEvent", formEventType: "click", elementData: JSON.stringify(elementJson(element)) }, true);
    }
  }, true);

  document.addEventListener("submit", (event) => {
    const form = event.target;
    if (!(form instanceof HTMLFormElement)) return;
    const values = {};
    for (const element of form.elements) {
      const key = element.name || element.id;
      if (!key || ["submit", "button", "reset", "image"].includes(element.type)) continue;
      values[key] = element.type === "checkbox" || element.type === "radio" ? String(element.checked) : element.value;
    }
    // The service worker obfuscates the values before they leave the browser.
    send({ type: "submit", documentURL: location.href, documentTitle: document.title, elementData: elementJson(form), values });
  }, true);

  window.addEventListener("pageshow", (event) => {
    if (event.persisted && port === null) connect();  // back from the back-forward cache
  });

  connect();
  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", sendSnapshot, { once: true });
  } else {
    sendSnapshot();
  }
})();
