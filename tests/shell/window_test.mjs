// The real window driven through WebKitWebDriver under a virtual display:
// the page's first screens against a local HTTPS release server, the bridge
// (Info, Steps, "bytes" during a real download), the page loaded again
// after its process was killed, and frames or windows that
// are not the app's own page, which must not reach the bridge or move the
// window away from the app.
//
//   node window_test.mjs <wren-usb binary>
// Exit 0 passed, 1 failed, 77 skipped (no WebKitWebDriver).
import { spawn, execFileSync } from 'node:child_process';
import { createServer } from 'node:https';
import { createHash } from 'node:crypto';
import { existsSync, mkdtempSync, mkdirSync, readFileSync, readdirSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createServer as netServer } from 'node:net';

const bin = process.argv[2];
const DRIVER = '/usr/bin/WebKitWebDriver';
if (!existsSync(DRIVER)) {
  console.log(`skipped: ${DRIVER} is missing (scripts/setup.sh installs webkit2gtk-driver)`);
  process.exit(77);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
let failures = 0;
function check(ok, what, detail = '') {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}${ok || !detail ? '' : ': ' + detail}`);
  if (!ok) failures++;
}

const dir = mkdtempSync(join(tmpdir(), 'wren-window-'));
const children = [];
function cleanup() {
  for (const c of children) { try { c.kill('SIGTERM'); } catch { /* gone */ } }
  rmSync(dir, { recursive: true, force: true });
}

// ---------------------------------------------------------------------------
// Fixtures: a test CA with a certificate for 127.0.0.1, and an installer image.
const sh = (cmd, args) => execFileSync(cmd, args, { cwd: dir, stdio: 'ignore' });
sh('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2',
  '-subj', '/CN=Wren window test CA']);
sh('openssl', ['req', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'srv.key', '-out', 'srv.csr', '-subj', '/CN=127.0.0.1']);
writeFileSync(join(dir, 'ext.cnf'), 'subjectAltName=IP:127.0.0.1,DNS:localhost\n');
sh('openssl', ['x509', '-req', '-in', 'srv.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-out', 'srv.pem',
  '-days', '2', '-extfile', 'ext.cnf']);

const root = join(dir, 'root');
const put = (p, data) => { mkdirSync(join(root, p, '..'), { recursive: true }); writeFileSync(join(root, p), data); };
put('live/filesystem.squashfs', Buffer.alloc(6 * 1024 * 1024, 7));
put('EFI/boot/bootx64.efi', 'efi');
put('boot/grub/grub.cfg', 'menuentry {}');
put('.disk/info', 'Wren Local 20260101');
put('wren-version.txt', '3.1.4\n');
sh('xorriso', ['-as', 'mkisofs', '-quiet', '-R', '-J', '-o', 'image.iso', root]);
const image = readFileSync(join(dir, 'image.iso'));
const sha256 = createHash('sha256').update(image).digest('hex');

// The release server: manifest, list and the image, sent slowly enough
// (about two seconds) that the page sees several progress events.
let base = '';
const server = createServer({ key: readFileSync(join(dir, 'srv.key')), cert: readFileSync(join(dir, 'srv.pem')) },
  async (req, res) => {
    const release = { version: '3.1.4', url: base + '/img/wren-local-live.iso', sha256, size: image.length, date: '2026-01-01' };
    if (req.url === '/installer/latest.json') return res.end(JSON.stringify(release));
    if (req.url === '/installer/releases.json') return res.end(JSON.stringify({ releases: [release] }));
    if (req.url === '/img/wren-local-live.iso') {
      res.writeHead(200, { 'content-length': image.length, 'content-type': 'application/octet-stream' });
      const step = 256 * 1024;
      for (let at = 0; at < image.length; at += step) {
        if (!res.write(image.subarray(at, at + step))) await new Promise((r) => res.once('drain', r));
        await sleep(70);
      }
      return res.end();
    }
    res.writeHead(404).end();
  });
await new Promise((r) => server.listen(0, '127.0.0.1', r));
base = `https://127.0.0.1:${server.address().port}`;

// ---------------------------------------------------------------------------
// The driver, and the program it starts with the test's environment.
const freePort = () => new Promise((r) => { const s = netServer(); s.listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => r(p)); }); });
const port = await freePort();
const env = {
  ...process.env,
  SSL_CERT_FILE: join(dir, 'ca.pem'),
  WREN_USB_MANIFEST: base + '/installer/latest.json',
  WREN_USB_RELEASES: base + '/installer/releases.json',
  WREN_USB_CACHE: join(dir, 'cache'),
  HOME: join(dir, 'home'),
  XDG_DATA_HOME: join(dir, 'home', 'data'),
  XDG_CACHE_HOME: join(dir, 'home', 'cache'),
};
const driver = spawn(DRIVER, [`--port=${port}`], { env, stdio: ['ignore', 'inherit', 'inherit'] });
children.push(driver);

const wd = `http://127.0.0.1:${port}`;

// The processes below `pid` (the driver's program and its web processes),
// from /proc: [{ pid, name }].
function descendants(pid) {
  const all = [];
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = readFileSync(`/proc/${d}/stat`, 'utf8');
      const close = stat.lastIndexOf(')');
      const name = stat.slice(stat.indexOf('(') + 1, close);
      const ppid = Number(stat.slice(close + 2).split(' ')[1]);
      all.push({ pid: Number(d), ppid, name });
    } catch { /* gone */ }
  }
  const out = [];
  const walk = (p) => { for (const c of all.filter((x) => x.ppid === p)) { out.push(c); walk(c.pid); } };
  walk(pid);
  return out;
}
async function req(method, path, body) {
  const r = await fetch(wd + path, { method, headers: { 'content-type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body) });
  const j = await r.json().catch(() => ({}));
  if (!r.ok) throw new Error(`${method} ${path}: ${r.status} ${JSON.stringify(j.value || j)}`);
  return j.value;
}

let session = '';
const s = (p) => `/session/${session}${p}`;
// Runs an async script in the current browsing context; `done` is its last argument.
const run = (script, args = []) => req('POST', s('/execute/async'), { script, args });
const js = (script, args = []) => req('POST', s('/execute/sync'), { script, args });
async function waitFor(what, fn, ms = 15000) {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    try { last = await fn(); if (last) return last; } catch (e) { last = e; }
    await sleep(100);
  }
  throw new Error(`timed out waiting for ${what} (last: ${last})`);
}

try {
  for (let i = 0; i < 100; i++) {
    try { await req('GET', '/status'); break; } catch { await sleep(100); }
  }
  const created = await req('POST', '/session', {
    capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: bin, args: [] }, timeouts: { script: 20000, pageLoad: 3000 } } },
  });
  session = created.sessionId;

  // The page loads from the app's scheme and finds the bridge.
  await waitFor('the page', async () => (await js('return document.readyState')) === 'complete');
  check((await req('GET', s('/url'))).startsWith('wren://app/'), 'the page is served from the app scheme');
  await waitFor('the bridge', () => js('return !!(window.wren && window.wren.app && window.wren.runtime)'));

  const info = await run('const done = arguments[arguments.length-1]; wren.app.Info().then(done, (e) => done({error: e}))');
  check(info.version === 'usb-v1.1' && info.os === 'linux' && info.guideUrl === 'https://downloads.wrenlocal.com/setup' &&
    typeof info.arm === 'boolean', 'Info through the bridge', JSON.stringify(info));
  const steps = await run('const done = arguments[arguments.length-1]; wren.app.Steps().then(done, (e) => done({error: e}))');
  check(JSON.stringify(steps) === JSON.stringify(['Prepare the stick', 'Copy the installer', 'Verify the copy', 'Make it bootable', 'Finish']),
    'Steps through the bridge', JSON.stringify(steps));
  const bad = await run('const done = arguments[arguments.length-1]; wren.app.Download(42).then((v) => done({value: v}), (e) => done({error: e, type: typeof e}))');
  check(bad.type === 'string' && bad.error === 'argument 1 must be a string', 'a wrong argument type is a plain error text', JSON.stringify(bad));

  // First screen: the latest release from the local server.
  await waitFor('the release on the first screen', () => js("return document.body.innerText.includes('3.1.4')"));
  check(true, 'the first screen shows the release from the local server');

  // Download it through the page's button, collecting "bytes" events.
  await js('window.__bytes = []; wren.runtime.on("bytes", (b) => window.__bytes.push(b));');
  const button = await req('POST', s('/element'), { using: 'css selector', value: 'button[data-do="download"]' });
  await req('POST', s(`/element/${Object.values(button)[0]}/click`), {});
  await waitFor('the stick screen', () => js("const c = document.getElementById('iso-chip'); return c && !c.hidden"), 60000);
  const bytes = await js('return window.__bytes');
  const last = bytes[bytes.length - 1] || {};
  check(bytes.length >= 3 && bytes.every((b) => b.phase === 'download') && last.done === image.length && last.total === image.length,
    '"bytes" events during the download', `${bytes.length} events, last ${JSON.stringify(last)}`);
  check(existsSync(join(dir, 'cache', '3.1.4', 'wren-local-live.iso')), 'the image is in the cache');

  // A refused navigation of the top page.
  await js("location.href = 'https://example.invalid/'");
  await sleep(500);
  check((await req('GET', s('/url'))).startsWith('wren://app/'), 'the page cannot navigate the window away');
  try { await req('POST', s('/url'), { url: 'https://example.invalid/' }); } catch { /* refused */ }
  check((await req('GET', s('/url'))).startsWith('wren://app/'), 'a driver navigation away from the app is refused');

  // window.open gives nothing and opens no window.
  const opened = await js("return [window.open('https://example.invalid/') === null, window.open('wren://app/index.html') === null]");
  check(opened[0] && opened[1], 'window.open is refused', JSON.stringify(opened));
  check((await req('GET', s('/window/handles'))).length === 1, 'no second window exists');

  // Replies and events arriving at the top page are recorded from here on.
  await js(`window.__seen = [];
    window.addEventListener('message', (e) => { if (e.data && (e.data.wren === 'reply' || e.data.wren === 'event')) window.__seen.push(e.data); });
    window.__forged = [];
    wren.runtime.on('log', (l) => window.__forged.push(l));`);

  // Frames: an about:blank one and a data: one, each trying to reach the
  // bridge from its own context.
  for (const [what, src] of [['about:blank frame', 'about:blank'], ['data: frame', 'data:text/html,<p>frame</p>']]) {
    const el = await js(`const f = document.createElement('iframe'); f.src = arguments[0]; document.body.appendChild(f); return f;`, [src]);
    await sleep(400);
    await req('POST', s('/frame'), { id: el });
    const inside = await js(`
      const r = { wren: typeof window.wren, handler: !!(window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.wren) };
      try { window.parent.postMessage({ wren: 'call', kind: 'app', id: 'forged', method: 'OpenGuide', args: '[]' }, '*'); r.posted = true; } catch (e) { r.posted = String(e); }
      try { window.parent.postMessage({ wren: 'event', name: 'log', payload: '"forged"' }, '*'); } catch (e) { /* refused */ }
      try { window.top.location.href = 'https://example.invalid/'; } catch (e) { r.nav = String(e); }
      return r;`);
    await req('POST', s('/frame/parent'), {});
    await sleep(600);
    check(inside.wren === 'undefined' && !inside.handler, `${what}: has no bridge of its own`, JSON.stringify(inside));
    const seen = await js('return window.__seen');
    check(!seen.some((m) => m.id === 'forged'), `${what}: a forged call gets no reply from the bridge`, JSON.stringify(seen));
    check((await js('return window.__forged')).length === 0, `${what}: a forged event does not reach the page's handlers`);
    check((await req('GET', s('/url'))).startsWith('wren://app/'), `${what}: cannot navigate the window`);
  }
  // The top page's own calls still work afterwards.
  const again = await run('const done = arguments[arguments.length-1]; wren.app.Info().then((v) => done(v.version), (e) => done("error " + e))');
  check(again === 'usb-v1.1', 'the bridge still answers the app page');

  // The appearance choice survives a restart: local storage is kept in the
  // user's data directory.
  const dark = await req('POST', s('/element'), { using: 'css selector', value: 'button[data-do="look"][data-v="dark"]' });
  await req('POST', s(`/element/${Object.values(dark)[0]}/click`), {});
  check((await js("return localStorage.getItem('look')")) === 'dark', 'the appearance choice is stored');
  await req('DELETE', s('')).catch(() => {});
  await sleep(1500);
  const again2 = await req('POST', '/session', {
    capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: bin, args: [] }, timeouts: { script: 20000, pageLoad: 3000 } } },
  });
  session = again2.sessionId;
  await waitFor('the page after the restart', async () => (await js('return document.readyState')) === 'complete');
  const look = await js("return [localStorage.getItem('look'), document.documentElement.getAttribute('data-look')]");
  check(look[0] === 'dark' && look[1] === 'dark', 'the appearance choice survives a restart', JSON.stringify(look));

  await req('DELETE', s('')).catch(() => {});
} catch (e) {
  check(false, 'the window test ran to its end', e.stack || String(e));
}
// Started without root: the window opens, downloads and checks are
// unaffected, and the drive list gives the reason it is empty.
async function withoutRoot() {
  const home = join(dir, 'user');
  mkdirSync(home, { recursive: true });
  const xauth = join(home, 'Xauthority');
  if (process.env.XAUTHORITY) writeFileSync(xauth, readFileSync(process.env.XAUTHORITY));
  execFileSync('chmod', ['-R', 'a+rwX', dir]);
  const userPort = await freePort();
  const d = spawn(DRIVER, [`--port=${userPort}`], {
    uid: 65534, gid: 65534, stdio: ['ignore', 'inherit', 'inherit'],
    env: { ...env, HOME: home, XDG_DATA_HOME: join(home, 'data'), XDG_CACHE_HOME: join(home, 'cache'),
      XDG_RUNTIME_DIR: home, XAUTHORITY: xauth, WREN_USB_CACHE: join(home, 'wren-cache'), DBUS_SESSION_BUS_ADDRESS: '' },
  });
  children.push(d);
  const u = `http://127.0.0.1:${userPort}`;
  const call = async (method, path, body) => {
    const r = await fetch(u + path, { method, headers: { 'content-type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body) });
    const j = await r.json().catch(() => ({}));
    if (!r.ok) throw new Error(`${method} ${path}: ${r.status} ${JSON.stringify(j.value || j)}`);
    return j.value;
  };
  for (let i = 0; i < 100; i++) { try { await call('GET', '/status'); break; } catch { await sleep(100); } }
  const sess = (await call('POST', '/session', { capabilities: { alwaysMatch: {
    'webkitgtk:browserOptions': { binary: bin, args: [] }, timeouts: { script: 20000, pageLoad: 3000 } } } })).sessionId;
  const exec = (script) => call('POST', `/session/${sess}/execute/async`, { script, args: [] });
  const end = Date.now() + 15000;
  while (Date.now() < end && !(await exec('arguments[0](!!(window.wren && window.wren.app))'))) await sleep(100);
  const r = await exec(`const done = arguments[0];
    Promise.all([wren.app.Info().then((v) => v.version), wren.app.Drives(false).then((v) => ({ value: v }), (e) => ({ error: e })),
                 wren.app.Release().then((v) => v.version, (e) => 'error ' + e),
                 wren.app.PrepareProblem().then((v) => ({ value: v }), (e) => ({ error: e }))]).then(done);`);
  check(r[0] === 'usb-v1.1', 'without root: the window opens and answers', JSON.stringify(r));
  // As a user the drives are listed from sysfs (the privileged steps go
  // through udisks2), so the list comes back, not an error.
  check(Array.isArray(r[1].value), 'without root: the drives are listed', JSON.stringify(r[1]));
  check(r[2] === '3.1.4', 'without root: the release server is reached', JSON.stringify(r[2]));
  // Preparing needs udisks2 on the system bus: a machine without it gets
  // the sentence for the stick screen, one with it nothing.
  check(r[3].value === null || /^preparing a stick needs the udisks2 service, which /.test(r[3].value),
    'without root: the page learns whether a stick can be prepared', JSON.stringify(r[3]));
  await call('DELETE', `/session/${sess}`).catch(() => {});
}
if (process.getuid && process.getuid() === 0) {
  try { await withoutRoot(); } catch (e) { check(false, 'the test without root ran to its end', e.stack || String(e)); }
}

// The page's process ends: the window stays and loads the page again in a
// new one (the driver's session ends with the old process, so the page's
// recovery itself is tested in the page tests).
async function pageProcessEnds() {
  const created = await req('POST', '/session', {
    capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: bin, args: [] }, timeouts: { script: 20000, pageLoad: 3000 } } },
  });
  session = created.sessionId;
  await waitFor('the page', async () => (await js('return document.readyState')) === 'complete');
  const program = descendants(driver.pid).find((p) => p.name === 'wren-usb');
  const web = descendants(driver.pid).filter((p) => p.name.startsWith('WebKitWebProces'));
  check(!!program && web.length >= 1, 'the page has a process of its own', JSON.stringify(descendants(driver.pid)));
  for (const p of web) process.kill(p.pid, 'SIGKILL');
  const fresh = await waitFor('a new page process', () => descendants(driver.pid)
    .filter((p) => p.name.startsWith('WebKitWebProces') && !web.some((w) => w.pid === p.pid)).length > 0, 15000).catch(() => false);
  check(fresh && existsSync(`/proc/${program.pid}`), 'the window loads the page again in a new process');
  await req('DELETE', s('')).catch(() => {});
  // The driver lost the program with its session: it is ended here.
  try { process.kill(program.pid, 'SIGTERM'); } catch { /* gone */ }
}
try { await pageProcessEnds(); } catch (e) { check(false, 'the page process test ran to its end', e.stack || String(e)); }

server.close();
cleanup();
console.log(failures ? `${failures} check(s) failed` : 'all checks passed');
process.exit(failures ? 1 : 0);
