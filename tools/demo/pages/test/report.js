// Shared by the test pages: sends a result to the demo service's report store.
'use strict';
function report(key, value) {
  const body = typeof value === 'string' ? value : JSON.stringify(value);
  return fetch('/report/' + key, { method: 'POST', body, keepalive: true }).catch(() => {});
}
// Reports under one key sent one after the other, each once the one before it has
// arrived: reports made close together (a timer's, a change's) could otherwise arrive
// out of order, and the store's latest would not be the page's latest.
const reportQueues = {};
function reportInOrder(key, value) {
  const body = typeof value === 'string' ? value : JSON.stringify(value);
  const queue = reportQueues[key] || Promise.resolve();
  reportQueues[key] = queue.then(() => report(key, body));
  return reportQueues[key];
}
