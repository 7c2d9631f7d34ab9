// The extension's hands in a page: in every frame of http and https pages
// it reports the document's completion to the background (which adds the
// tab and frame the browser vouches for), and in a tab's top document it
// carries out the named DOM operations the host asks for. It runs in the
// extension's own world: the page can neither call it nor see its messages.
'use strict';

(() => {
  const api = globalThis.browser ?? globalThis.chrome;
  const top = window === window.top;

  // This document's identity, made here and known only to the extension and
  // the host: an operation meant for a document that has since been left
  // fails instead of reaching the next one.
  const random = new Uint8Array(16);
  crypto.getRandomValues(random);
  const documentId = Array.from(random, (b) => b.toString(16).padStart(2, '0')).join('');

  // Over the document's port where it has one (the top document), else as
  // a one-time message.
  const report = (kind) => {
    if (port !== null) {
      try {
        port.postMessage({kind, document: documentId, url: location.href});
        return;
      } catch (e) {
        port = null;
      }
    }
    try {
      api.runtime.sendMessage({kind, document: documentId, url: location.href})
          .catch(() => {});
    } catch (e) {
      // The extension was reloaded under the page: nothing to tell.
    }
  };

  // The top document's operations come over a port of its own, one
  // connection for all of them; a single message reaches it as well (before
  // the port is there).
  let port = null;
  const connect = () => {
    try {
      port = api.runtime.connect({name: 'operations:' + documentId});
    } catch (e) {
      port = null;
      return;
    }
    port.onMessage.addListener((message) => {
      if (message === null || typeof message !== 'object' || !Number.isInteger(message.id)) return;
      try {
        port.postMessage({id: message.id, ...operate(message)});
      } catch (e) {
        // The background went away; its calls fail there.
      }
    });
    port.onDisconnect.addListener(() => {
      port = null;
    });
  };
  if (top) connect();

  // The top document is committed as soon as it starts, so that calls on
  // the one before it fail at once.
  if (top) report('commit');
  // Only the browser's own events count: a page can dispatch a "load" or a
  // "pageshow" of its own at any time.
  if (document.readyState === 'complete') {
    report('complete');
  } else {
    const loaded = (event) => {
      if (!event.isTrusted) return;
      window.removeEventListener('load', loaded);
      report('complete');
    };
    window.addEventListener('load', loaded);
  }
  // An operation the background carries to this document: its answer.
  const operate = (message) => {
    // Only a tab's top document takes operations: a frame, of this site or
    // another, never does.
    if (!top || message.document !== documentId) return {ok: false, error: 'the document is gone'};
    try {
      return {ok: true, result: XelDomOperations.run(message.op, message.args)};
    } catch (e) {
      return {ok: false, error: 'the operation failed'};
    }
  };

  // Back from the back/forward cache: complete as it is.
  window.addEventListener('pageshow', (event) => {
    if (!event.isTrusted || !event.persisted) return;
    if (top && port === null) connect();
    if (top) report('commit');
    report('complete');
  });

  api.runtime.onMessage.addListener((message, sender, respond) => {
    if (sender.id !== api.runtime.id || message === null || typeof message !== 'object' ||
        message.kind !== 'call') {
      return false;
    }
    respond(operate(message));
    return false;
  });
})();
