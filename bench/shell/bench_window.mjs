// Window benchmark under Xvfb (run inside xvfb-run and dbus-run-session):
//  1. start to first paint: from starting the program until its window shows
//     anything but the background colour (screen reads every few ms), over
//     several starts; median against the 1 s target and against a bare
//     WebKitGTK window started in turn with it (bare_webview.py): measured on
//     its page's content (its view has our background colour), and, as the
//     old baseline, on its empty white view; then each step of the start-up
//     of the program and of the bare window, side by side;
//  2. bridge round trip: wren.app.Info() from the page, timed in the page,
//     median against the 5 ms target and against a bare window-message
//     round trip in the same page (the transport without the program);
//  3. peak RSS of the idle window: VmHWM of the program and of WebKit's
//     processes it started, after it has been idle.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { join } from 'node:path';

const bin = process.argv[2];
const here = dirname(fileURLToPath(import.meta.url));
const runs = Number(process.env.RUNS || 7);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (a) => { const s = [...a].sort((x, y) => x - y); return s[Math.floor(s.length / 2)]; };
const home = mkdtempSync(join(tmpdir(), 'wren-bench-'));
// No release server: the page shows its error quickly and needs no network.
const env = { ...process.env, HOME: home, XDG_DATA_HOME: join(home, 'data'), XDG_CACHE_HOME: join(home, 'cache'),
  WREN_USB_MANIFEST: 'https://127.0.0.1:9/latest.json', WREN_USB_RELEASES: 'https://127.0.0.1:9/releases.json' };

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

// 1. Start to first paint (screen reads through GDK, bench/shell/first_paint.py),
// then the idle window's peak memory.
const firstPaint = JSON.parse(execFileSync('/usr/bin/python3',
  [join(here, 'first_paint.py'), String(runs), bin, join(here, 'bare_webview.py')], { env, encoding: 'utf8' })
  .trim().split('\n').pop());  // the last line: services on the bus may print before it
const paints = firstPaint.times['ours'];
const bare = firstPaint.times['bare page'];
const blank = firstPaint.times['bare blank'];
let rss = [];
{
  const child = spawn(bin, [], { env, stdio: 'ignore' });
  await sleep(8000);  // loaded, then idle
  rss = treeRss(child.pid);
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
      // The page's clock is coarse (whole milliseconds), so each sample
      // is the mean of a batch of calls one after the other.
      const med = (a) => a.sort((x, y) => x - y)[a.length >> 1];
      const batch = async (fn, n = 20) => { const t = performance.now(); for (let i = 0; i < n; i++) await fn(); return (performance.now() - t) / n; };
      const bareTrip = () => new Promise((r) => {
        const f = (e) => { if (e.data === 'bench') { removeEventListener('message', f); r(); } };
        addEventListener('message', f);
        postMessage('bench', '*');
      });
      const info = [], bare = [];
      await batch(() => wren.app.Info());  // warm up
      for (let i = 0; i < 15; i++) info.push(await batch(() => wren.app.Info()));
      for (let i = 0; i < 15; i++) bare.push(await batch(bareTrip, 1000));
      done({ info: med(info), bare: med(bare) });
    })();`);
  await req('DELETE', `/session/${sessionId}`).catch(() => {});
} finally {
  driver.kill('SIGTERM');
}
await sleep(500);
try { rmSync(home, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 }); } catch { /* the last program is still exiting */ }

const p = median(paints);
const b = median(bare);
const bb = median(blank);
const range = (a) => `min ${Math.min(...a).toFixed(0)}, max ${Math.max(...a).toFixed(0)}`;
console.log(`start to first paint: median ${p.toFixed(0)} ms over ${runs} starts (${range(paints)}); ` +
  `${(p / 1000).toFixed(2)}x the 1 s target`);
console.log(`  against a bare WebKitGTK window's page (its one-line page painted): ${(p / b).toFixed(2)}x (${b.toFixed(0)} ms; ${range(bare)})`);
console.log(`  against a bare WebKitGTK window's blank view (old baseline, white before its page commits): ` +
  `${(p / bb).toFixed(2)}x (${bb.toFixed(0)} ms; ${range(blank)})`);
// Where the time to first paint goes: each step of the start-up traces,
// median ms from the process's start over the starts, side by side, in the
// order they happen.
const columns = ['ours', 'bare page', 'bare blank'];
const names = new Set(columns.flatMap((c) => Object.keys(firstPaint.steps[c])));
const cell = (c, name) => {
  const v = firstPaint.steps[c][name];
  if (!v) return '';
  return median(v).toFixed(0) + (v.length < runs ? ` (${v.length}/${runs})` : '');
};
// In the program's order; a step of the bare window alone where it falls in
// the bare window's start.
const at = (name) => {
  for (const c of columns) if (firstPaint.steps[c][name]) return median(firstPaint.steps[c][name]);
  return Infinity;
};
const rows = [...names].map((name) => [name, at(name)]).sort((x, y) => x[1] - y[1]);
console.log('start-up steps (median ms from the process\'s start):');
console.log(`  ${columns.map((c) => c.padStart(14)).join('')}  step`);
for (const [name] of rows) console.log(`  ${columns.map((c) => cell(c, name).padStart(14)).join('')}  ${name}`);
if (trip) {
  console.log(`bridge round trip (Info): median ${trip.info.toFixed(2)} ms; ${(trip.info / 5).toFixed(2)}x the 5 ms target; ` +
    `${(trip.info / trip.bare).toFixed(1)}x a bare window-message round trip in the page (${trip.bare.toFixed(3)} ms)`);
}
const total = rss.reduce((s, r) => s + r.hwm, 0);
console.log(`peak RSS of the idle window: ${(total / 1024).toFixed(0)} MiB in all (${rss.map((r) => `${r.name} ${(r.hwm / 1024).toFixed(0)} MiB`).join(', ')})`);
