// Shared by the test pages: sends a result to the demo service's report store.
'use strict';
function report(key, value) {
  const body = typeof value === 'string' ? value : JSON.stringify(value);
  return fetch('/report/' + key, { method: 'POST', body, keepalive: true }).catch(() => {});
}
