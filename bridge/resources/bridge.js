// The page side of the bridge, injected at document start into the main frame of every
// page. The quoted markers (names between double percent signs) are filled in by the
// native side (bridge/scripts.cpp) from the names it uses itself and this run's invoke key.
(function () {
  'use strict';

  const BRIDGE_OBJECT = '%%BRIDGE_OBJECT%%';
  const PRESENCE_FLAG = '%%PRESENCE_FLAG%%';
  const FORWARDER_OBJECT = '%%FORWARDER_OBJECT%%';
  const IPC_SCHEME = '%%IPC_SCHEME%%';
  const MESSAGE_EVENT = '%%MESSAGE_EVENT%%';
  const CALLBACK_HEADER = '%%CALLBACK_HEADER%%';
  const ERROR_HEADER = '%%ERROR_HEADER%%';
  const INVOKE_KEY_HEADER = '%%INVOKE_KEY_HEADER%%';
  const RESULT_HEADER = '%%RESULT_HEADER%%';
  const RESULT_DROPPED = '%%RESULT_DROPPED%%';
  const MAX_MESSAGE_BYTES = %%MAX_MESSAGE_BYTES%%;
  const INVOKE_KEY_MEMBER = '%%INVOKE_KEY_MEMBER%%';
  const SERIALIZE_HOOK = '%%SERIALIZE_HOOK%%';
  const INVOKE_KEY = '%%INVOKE_KEY%%';
  const WINDOW_LABEL = '%%WINDOW_LABEL%%';
  const WEBVIEW_LABEL = '%%WEBVIEW_LABEL%%';

  if (Object.prototype.hasOwnProperty.call(window, PRESENCE_FLAG)) return;

  function defineReadOnly(name, value) {
    Object.defineProperty(window, name, {
      value: value,
      writable: false,
      configurable: false,
      enumerable: false,
    });
  }

  // The message handler is not in this world: it exists only in the bridge's isolated
  // world, whose forwarder takes each message from an event on this document and
  // acknowledges it by cancelling the event. Taken now, before any page script runs, so
  // a page cannot redirect the fallback by replacing these later.
  const pageDocument = document;
  const dispatchEvent = EventTarget.prototype.dispatchEvent;
  const CustomEventType = CustomEvent;
  const apply = Reflect.apply;

  const forwarder = Object.freeze({
    postMessage: function (message) {
      const event = new CustomEventType(MESSAGE_EVENT, { detail: String(message), cancelable: true });
      if (apply(dispatchEvent, pageDocument, [event])) {
        throw new Error('the ipc message handler is not available');
      }
    },
  });
  defineReadOnly(FORWARDER_OBJECT, forwarder);

  // Callbacks, by random 32-bit id.
  const callbacks = new Map();

  // Ids come from the browser's cryptographic random source, drawn 64 at a time: one
  // draw per call pair costs more than the rest of the id's bookkeeping together.
  const idPool = new Uint32Array(64);
  let idNext = idPool.length;

  function freshId() {
    let id;
    do {
      if (idNext === idPool.length) {
        crypto.getRandomValues(idPool);
        idNext = 0;
      }
      id = idPool[idNext++];
    } while (callbacks.has(id));
    return id;
  }

  function transformCallback(callback, once) {
    const id = freshId();
    callbacks.set(id, function (data) {
      if (once) callbacks.delete(id);
      return callback && callback(data);
    });
    return id;
  }

  function unregisterCallback(id) {
    callbacks.delete(id);
  }

  function runCallback(id, data) {
    const callback = callbacks.get(id);
    if (callback) {
      callback(data);
    } else {
      console.warn('[bridge] no callback ' + id + ': the page may have reloaded during a call');
    }
  }

  function convertFileSrc(path, scheme) {
    return (scheme || 'asset') + '://localhost/' + encodeURIComponent(path);
  }

  // JSON with the forms native commands read: maps as objects, byte buffers as arrays
  // of byte values, and objects that know their own wire form through the hook.
  function replacer(key, value) {
    // Strings, numbers, booleans and null are what most members hold; none of them has a
    // wire form of its own.
    if (value === null || typeof value !== 'object') return value;
    if (value instanceof Map) return Object.fromEntries(value);
    if (value instanceof Uint8Array) return Array.from(value);
    if (value instanceof ArrayBuffer) return Array.from(new Uint8Array(value));
    if (typeof Headers !== 'undefined' && value instanceof Headers) return Object.fromEntries(value);
    if (value !== null && typeof value === 'object' && typeof value[SERIALIZE_HOOK] === 'function') {
      return value[SERIALIZE_HOOK]();
    }
    return value;
  }

  function encodePayload(payload) {
    // A plain array travels as the bytes it lists, like the typed arrays.
    if (Array.isArray(payload)) {
      return { body: new Uint8Array(payload), type: 'application/octet-stream' };
    }
    if (payload instanceof ArrayBuffer || ArrayBuffer.isView(payload)) {
      return { body: payload, type: 'application/octet-stream' };
    }
    return { body: JSON.stringify(payload, replacer), type: 'application/json' };
  }

  let schemeFailed = false;

  // The length of `text` in UTF-8, counted only when its UTF-16 length leaves it open.
  function fitsMessageLimit(text) {
    if (text.length > MAX_MESSAGE_BYTES) return false;
    if (text.length * 3 <= MAX_MESSAGE_BYTES) return true;
    return new TextEncoder().encode(text).length <= MAX_MESSAGE_BYTES;
  }

  function sendByMessage(message) {
    const data = {
      cmd: message.cmd,
      callback: message.callback,
      error: message.error,
      options: Object.assign({}, message.options, { customProtocolIpcBlocked: schemeFailed }),
      payload: message.payload,
    };
    data[INVOKE_KEY_MEMBER] = INVOKE_KEY;
    const text = JSON.stringify(data, replacer);
    // The native side refuses longer messages unread; say so rather than wait forever.
    if (!fitsMessageLimit(text)) {
      runCallback(message.error, 'request body too large');
      return;
    }
    forwarder.postMessage(text);
  }

  function readBody(response, headers) {
    const type = (headers.get('Content-Type') || '').split(',')[0];
    if (type === 'application/json') return response.json();
    if (type === 'text/plain') return response.text();
    return response.arrayBuffer();
  }

  function sendByScheme(message) {
    const encoded = encodePayload(message.payload);
    const extra = message.options && message.options.headers;
    let headers;
    if (extra) {
      headers = new Headers(extra);
      headers.set('Content-Type', encoded.type);
      headers.set(CALLBACK_HEADER, String(message.callback));
      headers.set(ERROR_HEADER, String(message.error));
      headers.set(INVOKE_KEY_HEADER, INVOKE_KEY);
    } else {
      // Without headers of the call's own, a plain record: the engine builds a request
      // from it at half the cost of one from a Headers object.
      headers = {
        'Content-Type': encoded.type,
        [CALLBACK_HEADER]: String(message.callback),
        [ERROR_HEADER]: String(message.error),
        [INVOKE_KEY_HEADER]: INVOKE_KEY,
      };
    }
    fetch(IPC_SCHEME + '://localhost/' + encodeURIComponent(message.cmd), {
      method: 'POST',
      body: encoded.body,
      headers: headers,
    }).then(
      function (response) {
        const responseHeaders = response.headers;
        const result = responseHeaders.get(RESULT_HEADER);
        if (result === RESULT_DROPPED) {
          // The native side dropped the call and will never answer it: the promise stays
          // pending, and its entries go.
          callbacks.delete(message.callback);
          callbacks.delete(message.error);
          return;
        }
        const id = result === 'ok' ? message.callback : message.error;
        return readBody(response, responseHeaders).then(
          function (data) { runCallback(id, data); },
          function (e) { runCallback(message.error, String(e)); });
      },
      function (e) {
        // Every answer of the scheme handler, refusals and errors included, can be read by
        // the page; only a request that got no answer at all (the web view refused the
        // scheme, or the page's security policy blocked it) lands here.
        console.warn('[bridge] the ' + IPC_SCHEME + ' scheme failed (' + e +
                     '); using the message handler from now on');
        schemeFailed = true;
        sendByMessage(message);
      });
  }

  function postMessage(message) {
    if (schemeFailed) {
      sendByMessage(message);
    } else {
      sendByScheme(message);
    }
  }

  function invoke(cmd, payload, options) {
    if (payload === undefined) payload = {};
    return new Promise(function (resolve, reject) {
      const callback = transformCallback(function (result) {
        callbacks.delete(error);
        resolve(result);
      }, true);
      const error = transformCallback(function (e) {
        callbacks.delete(callback);
        reject(e);
      }, true);
      try {
        bridge.ipc({ cmd: cmd, callback: callback, error: error, payload: payload, options: options });
      } catch (e) {
        // The call could not even be sent (a payload that does not serialise, a bad header).
        callbacks.delete(callback);
        callbacks.delete(error);
        reject(e);
      }
    });
  }

  const bridge = {
    invoke: invoke,
    transformCallback: transformCallback,
    unregisterCallback: unregisterCallback,
    runCallback: runCallback,
    callbacks: callbacks,
    convertFileSrc: convertFileSrc,
    ipc: function (message) { postMessage(message); },
    postMessage: postMessage,
    metadata: Object.freeze({
      currentWindow: Object.freeze({ label: WINDOW_LABEL }),
      currentWebview: Object.freeze({ label: WEBVIEW_LABEL }),
    }),
  };

  defineReadOnly(PRESENCE_FLAG, true);
  defineReadOnly(BRIDGE_OBJECT, Object.freeze(bridge));
})();
