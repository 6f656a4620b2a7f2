// The microphone tests' page script (media.html, media-delegated.html).
'use strict';
// The same host on the next port: another origin the window may still show.
const otherPort = String(Number(location.port || 443) + 1);
const other = 'https://' + location.hostname + ':' + otherPort;
// media-delegated.html hands the frame the microphone (allow="microphone").
const delegate = window.delegateMicrophone === true;

async function waitForReport(key) {
  for (let i = 0; i < 200; i++) {
    const r = await fetch('/report/' + key + '?wait=200', { cache: 'no-store' });
    if (r.ok) return r.text();
  }
  return null;
}

async function microphone() {
  try {
    const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
    const tracks = stream.getAudioTracks().length;
    stream.getTracks().forEach((t) => t.stop());
    return 'allowed ' + tracks;
  } catch (e) {
    return e.name;
  }
}

async function run() {
  report('loaded', { origin: location.origin, media: !!navigator.mediaDevices });
  const f = document.createElement('iframe');
  if (delegate) f.allow = 'microphone';
  f.src = other + '/test/desktop/foreign.html?media=1&as=media-frame&report=' +
    encodeURIComponent(location.origin);
  document.getElementById('frames').appendChild(f);
  await waitForReport('foreign-media-frame');
  // The test looks for a question before this page asks.
  await waitForReport('go');
  report('first', await microphone());
  report('second', await microphone());
}
run();
