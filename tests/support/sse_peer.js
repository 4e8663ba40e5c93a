// The W3C EventSource peer: reads one URL per line on stdin, and for each
// prints the events a browser-style client dispatches as one JSON line,
// [[type, data], …], once the server has ended the stream.
// Run with NODE_PATH=/usr/share/nodejs (Debian's node-eventsource).
const EventSource = require('eventsource');
const readline = require('readline');

const names = JSON.parse(process.env.SSE_PEER_NAMES || '[]');
const urls = [];
readline.createInterface({ input: process.stdin }).on('line', (l) => { if (l) urls.push(l); }).on('close', next);

function next() {
  const url = urls.shift();
  if (url === undefined) return;
  const got = [];
  const es = new EventSource(url);
  const keep = (e) => got.push([e.type, e.data]);
  es.onmessage = keep;
  for (const n of names) es.addEventListener(n, keep);
  es.onerror = () => {
    // The stream ended (a client would reconnect): report and go on.
    es.close();
    process.stdout.write(JSON.stringify(got) + '\n');
    next();
  };
}
