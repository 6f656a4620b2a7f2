// Node's `new URL()` over a corpus file (one URL a line), for bench/url. Prints one JSON
// line: the URLs per second of each timed pass, by the wall clock and by the process's CPU
// time, how many inputs Node refused, and the line numbers (from 0) of the refused ones.
//
//   node node_url_bench.js CORPUS_FILE WARM_UP_PASSES TIMED_PASSES
'use strict';
const fs = require('fs');

const [file, warmUp, timed] = process.argv.slice(2);
const urls = fs.readFileSync(file, 'utf8').split('\n');
if (urls.length > 0 && urls[urls.length - 1] === '') urls.pop();

function pass() {
  let failures = 0;
  for (let i = 0; i < urls.length; i++) {
    try {
      new URL(urls[i]);
    } catch (e) {
      failures++;
    }
  }
  return failures;
}

const refused = [];
for (let i = 0; i < urls.length; i++) {
  try {
    new URL(urls[i]);
  } catch (e) {
    refused.push(i);
  }
}

let failures = 0;
for (let i = 0; i < Number(warmUp); i++) failures = pass();
const rates = [];
const cpu_rates = [];
for (let i = 0; i < Number(timed); i++) {
  const cpu = process.cpuUsage();
  const start = process.hrtime.bigint();
  failures = pass();
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  const used = process.cpuUsage(cpu);
  rates.push(urls.length / seconds);
  cpu_rates.push(urls.length / ((used.user + used.system) / 1e6));
}
process.stdout.write(JSON.stringify({rates, cpu_rates, failures, refused}) + '\n');
