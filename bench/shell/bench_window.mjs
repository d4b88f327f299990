// Window benchmark under Xvfb (run inside xvfb-run and dbus-run-session):
//  1. start to first paint: from starting the program until its window shows
//     anything but the background colour (screenshots every few ms), over
//     several starts; median against the 1 s target;
//  2. bridge round trip: wren.app.Info() from the page, timed in the page,
//     median against the 5 ms target and against a bare window-message
//     round trip in the same page (the transport without the program);
//  3. peak RSS of the idle window: VmHWM of the program and of WebKit's
//     processes it started, after it has been idle.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const bin = process.argv[2];
const runs = Number(process.env.RUNS || 7);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (a) => { const s = [...a].sort((x, y) => x - y); return s[Math.floor(s.length / 2)]; };
const home = mkdtempSync(join(tmpdir(), 'wren-bench-'));
// No release server: the page shows its error quickly and needs no network.
const env = { ...process.env, HOME: home, XDG_DATA_HOME: join(home, 'data'), XDG_CACHE_HOME: join(home, 'cache'),
  WREN_USB_MANIFEST: 'https://127.0.0.1:9/latest.json', WREN_USB_RELEASES: 'https://127.0.0.1:9/releases.json' };

function windowId() {
  try {
    const tree = execFileSync('xwininfo', ['-root', '-tree'], { encoding: 'utf8' });
    const m = tree.split('\n').find((l) => l.includes('"Wren USB"'));
    return m ? m.trim().split(/\s+/)[0] : '';
  } catch { return ''; }
}

// True when the window shows a pixel that is not the background #08090B.
function painted(id) {
  try {
    const rgb = execFileSync('import', ['-window', id, '-depth', '8', 'rgb:-'], { maxBuffer: 64 << 20, stdio: ['ignore', 'pipe', 'ignore'] });
    for (let i = 0; i + 2 < rgb.length; i += 3 * 97) {
      if (Math.abs(rgb[i] - 8) > 2 || Math.abs(rgb[i + 1] - 9) > 2 || Math.abs(rgb[i + 2] - 11) > 2) return true;
    }
  } catch { /* not mapped yet */ }
  return false;
}

function treeRss(pid) {
  // The program and every process below it (WebKit's web and network processes).
  const kids = new Map();
  for (const p of readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      const stat = readFileSync(`/proc/${p}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!kids.has(ppid)) kids.set(ppid, []);
      kids.get(ppid).push(Number(p));
    } catch { /* gone */ }
  }
  const rows = [];
  const walk = (p) => {
    try {
      const status = readFileSync(`/proc/${p}/status`, 'utf8');
      const name = /Name:\s+(\S+)/.exec(status)[1];
      const hwm = Number(/VmHWM:\s+(\d+)/.exec(status)[1]);
      rows.push({ name, hwm });
    } catch { /* gone */ }
    for (const k of kids.get(p) || []) walk(k);
  };
  walk(pid);
  return rows;
}

// 1. Start to first paint.
const paints = [];
let rss = [];
for (let i = 0; i < runs; i++) {
  const t0 = performance.now();
  const child = spawn(bin, [], { env, stdio: 'ignore' });
  let id = '';
  while (!id && performance.now() - t0 < 10000) { id = windowId(); if (!id) await sleep(5); }
  while (!painted(id) && performance.now() - t0 < 10000) await sleep(5);
  paints.push(performance.now() - t0);
  if (i === runs - 1) {
    await sleep(5000);  // idle
    rss = treeRss(child.pid);
  }
  child.kill('SIGTERM');
  await new Promise((r) => child.once('exit', r));
}

// 2. Bridge round trip, driven through WebKitWebDriver.
const freePort = () => new Promise((r) => { const s = createServer(); s.listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => r(p)); }); });
const port = await freePort();
const driver = spawn('/usr/bin/WebKitWebDriver', [`--port=${port}`], { env, stdio: 'ignore' });
const wd = `http://127.0.0.1:${port}`;
const req = async (method, path, body) => {
  const r = await fetch(wd + path, { method, headers: { 'content-type': 'application/json' }, body: body && JSON.stringify(body) });
  const j = await r.json();
  if (!r.ok) throw new Error(JSON.stringify(j));
  return j.value;
};
let trip = null;
try {
  for (let i = 0; i < 100; i++) { try { await req('GET', '/status'); break; } catch { await sleep(100); } }
  const { sessionId } = await req('POST', '/session', { capabilities: { alwaysMatch: {
    'webkitgtk:browserOptions': { binary: bin, args: [] }, timeouts: { script: 60000 } } } });
  const exec = (script) => req('POST', `/session/${sessionId}/execute/async`, { script, args: [] });
  for (let i = 0; i < 100; i++) {
    if (await exec('arguments[0](!!(window.wren && window.wren.app))')) break;
    await sleep(100);
  }
  trip = await exec(`const done = arguments[0];
    (async () => {
      const med = (a) => a.sort((x, y) => x - y)[a.length >> 1];
      const info = [], bare = [];
      for (let i = 0; i < 20; i++) await wren.app.Info();  // warm up
      for (let i = 0; i < 300; i++) { const t = performance.now(); await wren.app.Info(); info.push(performance.now() - t); }
      for (let i = 0; i < 300; i++) {
        const t = performance.now();
        await new Promise((r) => { const f = (e) => { if (e.data === 'bench') { removeEventListener('message', f); r(); } }; addEventListener('message', f); postMessage('bench', '*'); });
        bare.push(performance.now() - t);
      }
      done({ info: med(info), bare: med(bare) });
    })();`);
  await req('DELETE', `/session/${sessionId}`).catch(() => {});
} finally {
  driver.kill('SIGTERM');
}
rmSync(home, { recursive: true, force: true });

const p = median(paints);
console.log(`start to first paint: median ${p.toFixed(0)} ms over ${runs} starts (min ${Math.min(...paints).toFixed(0)}, max ${Math.max(...paints).toFixed(0)}); ${(p / 1000).toFixed(2)}x the 1 s target`);
if (trip) {
  console.log(`bridge round trip (Info): median ${trip.info.toFixed(2)} ms; ${(trip.info / 5).toFixed(2)}x the 5 ms target; ` +
    `${(trip.info / trip.bare).toFixed(1)}x a bare window-message round trip (${trip.bare.toFixed(3)} ms)`);
}
const total = rss.reduce((s, r) => s + r.hwm, 0);
console.log(`peak RSS of the idle window: ${(total / 1024).toFixed(0)} MiB in all (${rss.map((r) => `${r.name} ${(r.hwm / 1024).toFixed(0)} MiB`).join(', ')})`);
