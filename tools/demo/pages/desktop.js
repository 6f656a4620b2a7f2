// The demo application's desktop features: a notification, the microphone, camera and
// screen questions, and a panel that follows the desktop's colour scheme.
'use strict';

document.addEventListener('DOMContentLoaded', () => {
  const notifyState = document.getElementById('notify-state');
  const mediaState = document.getElementById('media-state');
  notifyState.textContent = 'permission: ' + (window.Notification ? Notification.permission : 'none');

  let sent = 0;
  document.getElementById('notify').addEventListener('click', () => {
    sent += 1;
    const note = new Notification('Quenlo demo', { body: 'Notification number ' + sent + '.' });
    note.onclick = () => { notifyState.textContent = 'clicked notification ' + sent; };
  });

  async function ask(constraints, label) {
    mediaState.textContent = 'asking for the ' + label + '...';
    try {
      const request = label === 'screen'
        ? navigator.mediaDevices.getDisplayMedia(constraints)
        : navigator.mediaDevices.getUserMedia(constraints);
      const stream = await request;
      mediaState.textContent = label + ': allowed (' + stream.getTracks().length + ' track(s))';
      stream.getTracks().forEach((track) => track.stop());
    } catch (error) {
      mediaState.textContent = label + ': ' + error.name;
    }
  }
  document.getElementById('microphone').addEventListener('click', () => ask({ audio: true }, 'microphone'));
  document.getElementById('camera').addEventListener('click', () => ask({ video: true }, 'camera'));
  document.getElementById('screen').addEventListener('click', () => ask({ video: true }, 'screen'));

  const dark = window.matchMedia('(prefers-color-scheme: dark)');
  const showScheme = () => {
    document.getElementById('scheme-name').textContent = dark.matches ? 'dark' : 'light';
  };
  dark.addEventListener('change', showScheme);
  showScheme();
});
