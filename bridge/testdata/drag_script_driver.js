// Runs the generated drag handler in node over a small fake DOM and prints, for each
// press described on stdin (one JSON per line), the commands the handler invoked and
// whether it cancelled the event. Usage: node drag_script_driver.js <script>
'use strict';
const fs = require('node:fs');

class Element {
  constructor(tagName, attributes) {
    this.tagName = tagName;
    this.attributes = attributes || {};
  }
  getAttribute(name) {
    return Object.prototype.hasOwnProperty.call(this.attributes, name) ? this.attributes[name] : null;
  }
}
class HTMLElement extends Element {}
class SVGElement extends Element {}

const listeners = {};
globalThis.window = globalThis;
globalThis.HTMLElement = HTMLElement;
globalThis.document = {
  addEventListener(type, listener) { (listeners[type] = listeners[type] || []).push(listener); },
};
const invoked = [];
globalThis['quenlo:bridge'] = { invoke(command) { invoked.push(command); return Promise.resolve(); } };
(0, eval)(fs.readFileSync(process.argv[2], 'utf8'));

// A path is written innermost first: [tag, attributes]; a tag in lower case is an SVG node.
function makePath(spec) {
  return spec.map(([tag, attributes]) =>
    tag === tag.toLowerCase() ? new SVGElement(tag, attributes) : new HTMLElement(tag, attributes));
}

function fire(type, event, path) {
  const record = { cancelled: false, stopped: false };
  const e = Object.assign({
    composedPath: () => path,
    preventDefault() { record.cancelled = true; },
    stopImmediatePropagation() { record.stopped = true; },
  }, event);
  for (const listener of listeners[type] || []) listener(e);
  return record;
}

const lines = fs.readFileSync(0, 'utf8').split('\n').filter(Boolean);
for (const line of lines) {
  const step = JSON.parse(line);
  invoked.length = 0;
  const record = fire(step.type, step.event, makePath(step.path));
  console.log(JSON.stringify({ invoked: [...invoked], cancelled: record.cancelled, stopped: record.stopped }));
}
