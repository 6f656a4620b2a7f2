// Shared by the test pages: sends a result to the demo service's report store.
'use strict';
function report(key, value) {
  const body = typeof value === 'string' ? value : JSON.stringify(value);
  return fetch('/report/' + key, { method: 'POST', body, keepalive: true }).catch(() => {});
}
// Reports under one key sent one after the other, each once the one before it has
// arrived: reports made close together (a timer's, a change's) could otherwise arrive
// out of order, and the store's latest would not be the page's latest. A request the
// engine drops without settling it (a page that starts to navigate may leave one so)
// holds the next back for at most two seconds instead of for good.
const reportQueues = {};
function reportInOrder(key, value) {
  const body = typeof value === 'string' ? value : JSON.stringify(value);
  const before = reportQueues[key] || Promise.resolve();
  const settledOrStuck = Promise.race([before, new Promise((done) => setTimeout(done, 2000))]);
  reportQueues[key] = settledOrStuck.then(() => report(key, body));
  return reportQueues[key];
}
