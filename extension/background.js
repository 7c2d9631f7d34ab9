// The extension's background: one native-messaging port to xel-native-host
// for the whole browser. It tells the host of each tab's documents (the tab
// and frame as the browser names the sender, never as a page says), carries
// the host's DOM operations to a tab's top document and the answers back,
// and does what only it can: take a tab to an address, read a window's
// bounds, open and close tabs. No code is loaded from the network or
// evaluated from a message.
'use strict';

const api = globalThis.browser ?? globalThis.chrome;
const kHost = 'com.korvane.xelaccess';

let port = null;
// Tabs the host has been told of on this port.
const announced = new Set();
// The operations port of each tab's top document: {port, document, pending}.
const pagePorts = new Map();
let nextCall = 1;

function connect() {
  if (port !== null) return;
  try {
    port = api.runtime.connectNative(kHost);
  } catch (e) {
    port = null;
    return;
  }
  port.onMessage.addListener(fromHost);
  port.onDisconnect.addListener(() => {
    port = null;
    announced.clear();
  });
}

function post(message) {
  connect();
  if (port === null) return;
  try {
    port.postMessage(message);
  } catch (e) {
    // The host went away; the next message connects again.
    port = null;
    announced.clear();
  }
}

function reply(id, answer) {
  if (!Number.isInteger(id) || id <= 0) return;
  post({kind: 'reply', id, ok: answer.ok === true, result: answer.result ?? null,
        error: answer.ok === true ? '' : String(answer.error ?? 'failed')});
}

function announce(tab) {
  if (announced.has(tab)) return;
  announced.add(tab);
  post({kind: 'tabOpened', tab});
}

// An operation over the document's own port: its answer.
function viaPort(entry, message) {
  return new Promise((resolve) => {
    const id = nextCall++;
    entry.pending.set(id, resolve);
    try {
      entry.port.postMessage({id, document: message.document, op: message.op, args: message.args});
    } catch (e) {
      entry.pending.delete(id);
      resolve({ok: false, error: 'the page cannot be reached'});
    }
  });
}

// A request of the host: its answer as {ok, result, error}.
async function carryOut(message) {
  const tab = message.tab;
  const entry = message.kind === 'call' ? pagePorts.get(tab) : undefined;
  if (entry && entry.document === message.document) return viaPort(entry, message);
  switch (message.kind) {
    case 'call':
      try {
        const answer = await api.tabs.sendMessage(
            tab, {kind: 'call', document: message.document, op: message.op, args: message.args},
            {frameId: 0});
        return answer ?? {ok: false, error: 'no answer from the page'};
      } catch (e) {
        return {ok: false, error: 'the page cannot be reached'};
      }
    case 'navigate':
      await api.tabs.update(tab, {url: String(message.url)});
      return {ok: true};
    case 'bounds': {
      const info = await api.tabs.get(tab);
      const w = await api.windows.get(info.windowId);
      return {ok: true, result: {left: w.left, top: w.top, width: w.width, height: w.height}};
    }
    case 'openTab': {
      const info = await api.tabs.create({url: String(message.url ?? 'about:blank')});
      return {ok: true, result: {tab: info.id}};
    }
    case 'closeTab':
      await api.tabs.remove(tab);
      return {ok: true};
    default:
      return {ok: false, error: 'unknown request'};
  }
}

function fromHost(message) {
  if (message === null || typeof message !== 'object' || typeof message.kind !== 'string') return;
  carryOut(message)
      .then((answer) => reply(message.id, answer))
      .catch(() => reply(message.id, {ok: false, error: 'the browser refused'}));
}

api.runtime.onMessage.addListener((message, sender) => {
  if (sender.id !== api.runtime.id || !sender.tab || !Number.isInteger(sender.frameId) ||
      message === null || typeof message !== 'object') {
    return false;
  }
  if (message.kind !== 'commit' && message.kind !== 'complete') return false;
  if (typeof message.document !== 'string') return false;
  announce(sender.tab.id);
  post({kind: message.kind, tab: sender.tab.id, frame: sender.frameId,
        document: message.document, url: String(sender.url ?? message.url ?? '')});
  return false;
});

api.runtime.onConnect.addListener((port) => {
  const sender = port.sender;
  if (!sender || sender.id !== api.runtime.id || !sender.tab || sender.frameId !== 0 ||
      !port.name.startsWith('operations:')) {
    port.disconnect();
    return;
  }
  const tab = sender.tab.id;
  const entry = {port, document: port.name.slice('operations:'.length), pending: new Map()};
  pagePorts.set(tab, entry);
  port.onMessage.addListener((answer) => {
    const resolve = answer !== null && typeof answer === 'object' ? entry.pending.get(answer.id) :
                                                                     undefined;
    if (resolve === undefined) return;
    entry.pending.delete(answer.id);
    resolve(answer);
  });
  // The document went (or the tab): its calls in flight fail at once.
  port.onDisconnect.addListener(() => {
    for (const resolve of entry.pending.values()) {
      resolve({ok: false, error: 'the page cannot be reached'});
    }
    entry.pending.clear();
    if (pagePorts.get(tab) === entry) pagePorts.delete(tab);
  });
});

api.tabs.onRemoved.addListener((tab) => {
  if (!announced.delete(tab)) return;
  post({kind: 'tabClosed', tab});
});

// Started with the browser, so the host is there before the first page.
api.runtime.onStartup.addListener(connect);
connect();
