// The fixed set of DOM operations the add-on's hosts carry out in a page,
// called by name on a handle table of their own. The same file serves both
// hosts: xel-browser evaluates it in its isolated world of each document, the
// extension ships it as its content script. Nothing sent to it is ever
// evaluated as code; an unknown operation or a handle it never gave out is
// an error.
//
// It runs in a world apart from the page's scripts, so the DOM's own
// functions are the ones it calls, whatever a page redefines; and it calls
// them through their prototypes, as a form's controls are properties of the
// form ("submit", "getAttribute", ...) and markup alone could otherwise
// stand in for them.
//
// Elements are answered as {h: handle, kind: "input" | "form" | "element",
// button: whether an input is of type submit, button or reset}.
//
// A lookup also answers what the add-on asks next, so that a fill costs few
// calls: an element found by ID comes with the other controls of its form
// that the same lookup would find by their IDs, elements found by name with
// their handles and names. A control answered ahead is used through
// "checked", which first makes sure the lookup still finds it.
'use strict';

// Evaluated again in the same world (a second injection), it keeps the
// handle table it made; only its own object counts, never what a page puts
// in the way (an element with id "XelDomOperations" is a property of every
// world's window, found through its prototype).
globalThis.XelDomOperations = (() => {
  const own = Object.getOwnPropertyDescriptor(globalThis, 'XelDomOperations');
  const made = own !== undefined ? own.value : undefined;
  if (made !== null && typeof made === 'object' && typeof made.run === 'function') return made;
  return undefined;
})() ?? (() => {
  const handles = new Map();
  let next = 1;

  const give = (object) => {
    const h = next++;
    handles.set(h, object);
    return h;
  };
  // Handle 0 is the document itself, known to the host without asking.
  const take = (h) => {
    if (h === 0) return document;
    const object = handles.get(h);
    if (object === undefined) throw new Error('no such handle');
    return object;
  };
  const takeElement = (h) => {
    const object = take(h);
    if (!(object instanceof Element)) throw new Error('not an element');
    return object;
  };
  const takeDocument = (h) => {
    const object = take(h);
    if (!(object instanceof Document)) throw new Error('not a document');
    return object;
  };
  const text = (value) => {
    if (typeof value !== 'string') throw new Error('not a string');
    return value;
  };
  const getAttribute = Element.prototype.getAttribute;
  const getElementById = Document.prototype.getElementById;
  const formOf = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'form').get;
  const buttonFormOf = Object.getOwnPropertyDescriptor(HTMLButtonElement.prototype, 'form').get;
  const formElements = Object.getOwnPropertyDescriptor(HTMLFormElement.prototype, 'elements').get;
  const inputType = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'type').get;

  // What the host needs to know of an element besides its handle.
  const describe = (object) => {
    const input = object instanceof HTMLInputElement;
    const type = input ? inputType.call(object) : '';
    return {
      kind: input ? 'input' : object instanceof HTMLFormElement ? 'form' : 'element',
      button: input && (type === 'submit' || type === 'button' || type === 'reset'),
    };
  };
  const element = (object) => {
    if (object === null || object === undefined) return null;
    if (!(object instanceof Element)) return null;
    return {h: give(object), ...describe(object)};
  };

  // What a person's typing sends: the value, then input and change.
  const setValue = (e, value) => {
    if (!('value' in e)) throw new Error('the element takes no value');
    e.value = value;
    const dispatch = EventTarget.prototype.dispatchEvent;
    dispatch.call(e, new Event('input', {bubbles: true}));
    dispatch.call(e, new Event('change', {bubbles: true}));
  };

  // What a lookup by ID answers: the element, and, up to `related`
  // of them, the form and the controls of the element's form that a lookup
  // of their own ID finds now, each with its ID.
  const byId = (d, id, related) => {
    const doc = takeDocument(d);
    const found = getElementById.call(doc, id);
    const answer = element(found);
    if (answer === null || !Number.isInteger(related) || related <= 0) return answer;
    const form = found instanceof HTMLFormElement ? found :
        found instanceof HTMLInputElement ? formOf.call(found) :
        found instanceof HTMLButtonElement ? buttonFormOf.call(found) : null;
    if (form === null) return answer;
    answer.related = [];
    for (const c of [form, ...Array.from(formElements.call(form))]) {
      if (answer.related.length >= related) break;
      if (c === found) continue;
      const cid = getAttribute.call(c, 'id');
      if (cid === null || cid === '' || getElementById.call(doc, cid) !== c) continue;
      answer.related.push({id: cid, ...element(c)});
    }
    return answer;
  };

  const sameKind = (e, kind, button) => {
    const now = describe(e);
    return now.kind === kind && now.button === button;
  };

  // The operations a control answered ahead may be used with.
  const checkable = new Set(['setValue', 'click', 'submit', 'getAttribute', 'setProperty', 'append']);

  // The properties the add-on writes on an input it made.
  const writable = new Set(['type', 'name', 'id']);

  const operations = {
    document: () => give(document),
    location: () => location.href,
    body: ([d]) =>
      element(Object.getOwnPropertyDescriptor(Document.prototype, 'body').get.call(
          takeDocument(d))),
    byId: ([d, id, related]) => {
      text(id);
      return id ? byId(d, id, related) : null;
    },
    // Operation `op` on element `h`, which a lookup of `id` answered ahead,
    // if that lookup still finds it as the same kind of element: {v: the
    // operation's result}, or {stale: true} and nothing done.
    checked: ([d, id, h, kind, button, op, args]) => {
      if (!checkable.has(op) || !Array.isArray(args)) throw new Error('not an element operation');
      const e = takeElement(h);
      if (getElementById.call(takeDocument(d), text(id)) !== e || !sameKind(e, kind, button)) {
        return {stale: true};
      }
      return {v: operations[op]([h, ...args])};
    },
    // Names compare without regard to case, as the add-on's lists expect.
    // More than `max` elements of one name fail the call rather than hold
    // the tab while the add-on visits each of them. The first `first` come
    // with their handles and names.
    byName: ([d, name, max, first]) => {
      const wanted = text(name).toLowerCase();
      const all = wanted ?
          Array.from(Document.prototype.querySelectorAll.call(takeDocument(d), '[name]')) :
          [];
      const found = all.filter((e) => getAttribute.call(e, 'name').toLowerCase() === wanted);
      if (found.length > max) throw new Error('too many elements');
      // The first ones come with their handles and names, which the add-on
      // reads next.
      const ahead = Number.isInteger(first) && first > 0 ? found.slice(0, first) : [];
      return {
        h: give(found),
        length: found.length,
        items: ahead.map((e) => ({name: getAttribute.call(e, 'name'), ...element(e)})),
      };
    },
    item: ([c, i]) => {
      const list = take(c);
      if (!Array.isArray(list)) throw new Error('not a collection');
      return Number.isInteger(i) && i >= 0 && i < list.length ? element(list[i]) : null;
    },
    create: ([d, tag]) => element(Document.prototype.createElement.call(takeDocument(d), text(tag))),
    append: ([parent, child]) => {
      Node.prototype.appendChild.call(takeElement(parent), takeElement(child));
      return true;
    },
    // The attribute, so that a form's control named after it does not stand
    // in; null when there is none. Longer than `max` fails the call.
    getAttribute: ([e, name, max]) => {
      const value = getAttribute.call(takeElement(e), text(name));
      if (value !== null && value.length > max) throw new Error('the attribute is too long');
      return value;
    },
    setProperty: ([e, name, value]) => {
      if (!writable.has(name)) throw new Error('not a property the add-on writes');
      takeElement(e)[name] = text(value);
      return true;
    },
    setValue: ([e, value]) => {
      setValue(takeElement(e), text(value));
      return true;
    },
    click: ([e]) => {
      HTMLElement.prototype.click.call(takeElement(e));
      return true;
    },
    // The DOM's own submit: no submit handlers, no validation.
    submit: ([f]) => {
      const form = takeElement(f);
      if (!(form instanceof HTMLFormElement)) throw new Error('not a form');
      HTMLFormElement.prototype.submit.call(form);
      return true;
    },
    release: (list) => {
      for (const h of list) handles.delete(h);
      return true;
    },
  };

  return {
    // Runs operation `name` with the array `args`; throws on any failure.
    run(name, args) {
      if (!Object.prototype.hasOwnProperty.call(operations, name)) {
        throw new Error('unknown operation');
      }
      if (!Array.isArray(args)) throw new Error('arguments are not a list');
      return operations[name](args);
    },
  };
})();
