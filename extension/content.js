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

  const report = (kind) => {
    try {
      api.runtime.sendMessage({kind, document: documentId, url: location.href})
          .catch(() => {});
    } catch (e) {
      // The extension was reloaded under the page: nothing to tell.
    }
  };

  // The top document is committed as soon as it starts, so that calls on
  // the one before it fail at once.
  if (top) report('commit');
  if (document.readyState === 'complete') {
    report('complete');
  } else {
    window.addEventListener('load', () => report('complete'), {once: true});
  }
  // Back from the back/forward cache: complete as it is.
  window.addEventListener('pageshow', (event) => {
    if (!event.persisted) return;
    if (top) report('commit');
    report('complete');
  });

  api.runtime.onMessage.addListener((message, sender, respond) => {
    if (sender.id !== api.runtime.id || message === null || typeof message !== 'object' ||
        message.kind !== 'call') {
      return false;
    }
    // Only a tab's top document takes operations: a frame, of this site or
    // another, never does.
    if (!top || message.document !== documentId) {
      respond({ok: false, error: 'the document is gone'});
      return false;
    }
    try {
      respond({ok: true, result: XelDomOperations.run(message.op, message.args)});
    } catch (e) {
      respond({ok: false, error: 'the operation failed'});
    }
    return false;
  });
})();
