// Runs the generated bridge script in node with a fake fetch and a fake message handler,
// behind the real forwarder script, and checks one scenario.
// Usage: node bridge_script_driver.js <script> <forwarder> <key> <scenario>
// Prints "passed" and exits 0 when every check holds; an assertion failure exits 1.
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');

const [scriptPath, forwarderPath, invokeKey, scenario] = process.argv.slice(2);
const source = fs.readFileSync(scriptPath, 'utf8');
const forwarder = fs.readFileSync(forwarderPath, 'utf8');
// The message limit the native side filled into the script.
const maxMessage = Number(/const MAX_MESSAGE_BYTES = (\d+);/.exec(source)[1]);

const requests = [];  // { url, method, headers, body } of every fetch
const posted = [];    // strings given to the message handler
const warnings = [];
let answer = null;    // (request) => Response, or throws to fail the request

globalThis.window = globalThis;
globalThis.document = new EventTarget();
// The message handler exists in the forwarder's world only; node has one world, so the
// handler is there while the forwarder starts and gone when the bridge script runs.
if (scenario !== 'noforwarder') {
  globalThis.webkit = { messageHandlers: { ipc: { postMessage: (m) => posted.push(m) } } };
  (0, eval)(forwarder);
  delete globalThis.webkit;
}
console.warn = (m) => warnings.push(String(m));
globalThis.fetch = async function (url, init) {
  const headers = new Headers(init.headers);
  let body = init.body;
  if (body instanceof ArrayBuffer) body = new Uint8Array(body);
  else if (ArrayBuffer.isView(body)) body = new Uint8Array(body.buffer, body.byteOffset, body.byteLength);
  const request = { url, method: init.method, headers, body };
  requests.push(request);
  return answer(request);
};
(0, eval)(source);
const bridge = window['quenlo:bridge'];

function reply(body, contentType, result) {
  const headers = { 'Content-Type': contentType };
  if (result) headers['Quenlo-Result'] = result;
  return new Response(body, { status: 200, headers });
}

const pending = (promise) =>
  Promise.race([promise.then(() => 'settled', () => 'settled'),
                new Promise((resolve) => setTimeout(() => resolve('pending'), 30))]);

const scenarios = {
  // A dropped call's answer says so: the promise never settles, its entries go, and the
  // bridge stays on the scheme.
  async dropped() {
    answer = () => new Response(null, { status: 204, headers: { 'Quenlo-Result': 'dropped' } });
    assert.equal(await pending(bridge.invoke('plugin:window|start_dragging')), 'pending');
    assert.equal(bridge.callbacks.size, 0);
    answer = () => reply('null', 'application/json', 'ok');
    assert.equal(await bridge.invoke('plugin:window|start_dragging'), null);
    assert.equal(requests.length, 2);
    assert.equal(posted.length, 0);
    assert.equal(warnings.length, 0);
  },

  // An answer with an error status (a body over the limit) rejects the call; only a
  // failed request switches to the message handler. A message over the limit is not
  // posted at all.
  async limits() {
    answer = () => new Response('request body too large',
                                { status: 413, headers: { 'Content-Type': 'text/plain' } });
    await assert.rejects(bridge.invoke('plugin:window|start_dragging', new Uint8Array(10)),
                         (e) => e === 'request body too large');
    answer = () => reply('null', 'application/json', 'ok');
    assert.equal(await bridge.invoke('plugin:window|start_dragging'), null);
    assert.equal(requests.length, 2);
    assert.equal(posted.length, 0);
    assert.equal(warnings.length, 0);

    answer = () => { throw new TypeError('Load failed'); };
    const huge = 'x'.repeat(maxMessage + 1);
    await assert.rejects(bridge.invoke('plugin:window|start_dragging', { huge }),
                         (e) => e === 'request body too large');
    assert.equal(warnings.length, 1);
    assert.equal(posted.length, 0);
    // Multi-byte text counts in UTF-8 bytes: 'é' is two.
    const wide = '\u00e9'.repeat(Math.ceil(maxMessage / 2));
    await assert.rejects(bridge.invoke('plugin:window|start_dragging', { wide }),
                         (e) => e === 'request body too large');
    assert.equal(posted.length, 0);
    assert.equal(bridge.callbacks.size, 0);
  },

  // Without the forwarder the fallback cannot deliver: posting says so at once.
  async noforwarder() {
    assert.throws(() => window['quenlo:ipc'].postMessage('{}'), /not available/);
  },

  async scheme() {
    answer = (r) => {
      const cmd = decodeURIComponent(r.url.slice('ipc://localhost/'.length));
      if (cmd === 'plugin:window|start_dragging') return reply('null', 'application/json', 'ok');
      if (cmd === 'plugin:bytes|get') return reply(new Uint8Array([1, 2, 255]), 'application/octet-stream', 'ok');
      if (cmd === 'plugin:plain|fail') return new Response('missing Origin header', { status: 500, headers: { 'Content-Type': 'text/plain' } });
      return reply(JSON.stringify('Command ' + cmd + ' not allowed by ACL'), 'application/json', 'error');
    };
    assert.equal(await bridge.invoke('plugin:window|start_dragging'), null);
    const r = requests[0];
    assert.equal(r.url, 'ipc://localhost/plugin%3Awindow%7Cstart_dragging');
    assert.equal(r.method, 'POST');
    assert.equal(r.body, '{}');
    assert.equal(r.headers.get('Content-Type'), 'application/json');
    assert.equal(r.headers.get('Quenlo-Invoke-Key'), invokeKey);
    const ids = [r.headers.get('Quenlo-Callback'), r.headers.get('Quenlo-Error')];
    for (const id of ids) assert.match(id, /^[0-9]+$/), assert.ok(Number(id) <= 0xFFFFFFFF);
    assert.notEqual(ids[0], ids[1]);
    // Both entries of a settled call are gone.
    assert.equal(bridge.callbacks.size, 0);

    await assert.rejects(bridge.invoke('plugin:dialog|message', { message: 'hi' }),
                         (e) => e === 'Command plugin:dialog|message not allowed by ACL');
    assert.equal(requests[1].body, '{"message":"hi"}');
    await assert.rejects(bridge.invoke('plugin:plain|fail'), (e) => e === 'missing Origin header');
    const bytes = await bridge.invoke('plugin:bytes|get');
    assert.deepEqual([...new Uint8Array(bytes)], [1, 2, 255]);
    assert.equal(bridge.callbacks.size, 0);

    // Extra headers travel along; they cannot replace the bridge's own.
    await bridge.invoke('plugin:window|start_dragging', {}, {
      headers: { 'X-Extra': 'yes', 'Quenlo-Invoke-Key': 'forged', 'Quenlo-Callback': '1' } });
    const last = requests[requests.length - 1];
    assert.equal(last.headers.get('X-Extra'), 'yes');
    assert.equal(last.headers.get('Quenlo-Invoke-Key'), invokeKey);
    assert.notEqual(last.headers.get('Quenlo-Callback'), '1');
    assert.equal(posted.length, 0);
  },

  // Callback ids are distinct among the calls in flight, even when the random source
  // repeats itself: an id already in use is never handed out again.
  async ids() {
    const real = crypto.getRandomValues.bind(crypto);
    let draws = 0;
    let first = null;
    crypto.getRandomValues = (array) => {
      draws++;
      if (draws === 2) {
        array.set(first);  // every value the second draw offers is taken already
        return array;
      }
      real(array);
      if (draws === 1) first = array.slice();
      return array;
    };
    let open;
    const gate = new Promise((resolve) => { open = resolve; });
    answer = () => gate.then(() => reply('null', 'application/json', 'ok'));
    const calls = [];
    for (let i = 0; i < 150; i++) calls.push(bridge.invoke('plugin:window|start_dragging'));
    const ids = requests.flatMap((r) => [r.headers.get('Quenlo-Callback'),
                                         r.headers.get('Quenlo-Error')]);
    assert.equal(ids.length, 300);
    for (const id of ids) assert.match(id, /^[0-9]+$/), assert.ok(Number(id) <= 0xFFFFFFFF);
    assert.equal(new Set(ids).size, 300);
    assert.equal(bridge.callbacks.size, 300);
    assert.ok(draws >= 3);
    open();
    for (const result of await Promise.all(calls)) assert.equal(result, null);
    assert.equal(bridge.callbacks.size, 0);
  },

  async encoding() {
    answer = () => reply('null', 'application/json', 'ok');
    const hooked = { secret: 1, __QUENLO_TO_IPC__: () => ({ wire: true }) };
    await bridge.invoke('plugin:x|y', {
      map: new Map([['a', 1]]), bytes: new Uint8Array([7, 8]), buffer: new Uint8Array([9]).buffer, hooked,
    });
    assert.deepEqual(JSON.parse(requests[0].body),
                     { map: { a: 1 }, bytes: [7, 8], buffer: [9], hooked: { wire: true } });
    assert.equal(requests[0].headers.get('Content-Type'), 'application/json');

    for (const payload of [new Uint8Array([1, 2]), new Uint8Array([1, 2]).buffer, [1, 2]]) {
      await bridge.invoke('plugin:x|y', payload);
      const r = requests[requests.length - 1];
      assert.equal(r.headers.get('Content-Type'), 'application/octet-stream');
      assert.deepEqual([...r.body], [1, 2]);
    }
    // A payload that cannot be sent rejects at once and leaves no entries behind.
    const cyclic = {};
    cyclic.self = cyclic;
    await assert.rejects(bridge.invoke('plugin:x|y', cyclic));
    assert.equal(bridge.callbacks.size, 0);
  },

  async fallback() {
    answer = () => { throw new TypeError('cannot load ipc://localhost/'); };
    const first = bridge.invoke('plugin:window|start_dragging', { label: 'main' });
    await new Promise((resolve) => setTimeout(resolve, 10));
    assert.equal(requests.length, 1);
    assert.equal(warnings.length, 1);
    assert.equal(posted.length, 1);
    const message = JSON.parse(posted[0]);
    assert.equal(message.cmd, 'plugin:window|start_dragging');
    assert.deepEqual(message.payload, { label: 'main' });
    assert.equal(message.options.customProtocolIpcBlocked, true);
    assert.equal(message.__QUENLO_INVOKE_KEY__, invokeKey);
    bridge.runCallback(message.callback, 'done');
    assert.equal(await first, 'done');

    // From now on the scheme is not tried again.
    const second = bridge.invoke('plugin:dialog|message', { bytes: new Uint8Array([3]) });
    assert.equal(requests.length, 1);
    const next = JSON.parse(posted[1]);
    assert.deepEqual(next.payload, { bytes: [3] });
    bridge.runCallback(next.error, 'refused');
    await assert.rejects(second, (e) => e === 'refused');
    assert.equal(bridge.callbacks.size, 0);
  },

  async globals() {
    assert.equal(window['quenlo:bridge-present'], true);
    assert.ok(Object.isFrozen(bridge));
    assert.throws(() => { 'use strict'; window['quenlo:bridge'] = {}; });
    assert.throws(() => { 'use strict'; bridge.invoke = null; });
    assert.throws(() => delete window['quenlo:bridge']);
    assert.equal(window['quenlo:bridge'], bridge);
    assert.throws(() => Object.defineProperty(window, 'quenlo:bridge', { value: 1 }));
    assert.equal(typeof window['quenlo:ipc'].postMessage, 'function');
    // No global a page script could declare is taken.
    for (const taken of ['ipc', '__QUENLO__', '__QUENLO_IPC__']) assert.ok(!(taken in window), taken);
    assert.deepEqual(bridge.metadata, { currentWindow: { label: 'main' }, currentWebview: { label: 'main' } });
    assert.equal(bridge.convertFileSrc('/a b/c?.png'), 'asset://localhost/%2Fa%20b%2Fc%3F.png');
    assert.equal(bridge.convertFileSrc('x', 'media'), 'media://localhost/x');

    // A once entry removes itself; a lasting one stays until unregistered.
    let runs = 0;
    const once = bridge.transformCallback(() => ++runs, true);
    const lasting = bridge.transformCallback(() => ++runs, false);
    bridge.runCallback(once, null);
    bridge.runCallback(once, null);
    bridge.runCallback(lasting, null);
    bridge.runCallback(lasting, null);
    assert.equal(runs, 3);
    assert.equal(warnings.length, 1);  // the second run of the once entry
    bridge.unregisterCallback(lasting);
    assert.equal(bridge.callbacks.size, 0);

    // A second injection into the same document changes nothing.
    (0, eval)(source);
    assert.equal(window['quenlo:bridge'], bridge);
  },
};

scenarios[scenario]().then(() => console.log('passed'), (e) => {
  console.log(e && e.stack || String(e));
  process.exit(1);
});
