// Shared set-up of the page tests: a static server for frontend/ on an
// ephemeral port of 127.0.0.1, headless Debian Chromium through playwright-core,
// and a fake window shell for tests that drive the real bridge path.
import { createServer } from 'node:http';
import { readFile, stat } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { extname, join, normalize, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const FRONTEND = normalize(join(here, '..', '..', 'frontend'));
export const CHROMIUM = process.env.WREN_CHROMIUM || '/usr/bin/chromium';

// Why the browser tests cannot run here, or '' when they can.
export function missing() {
  if (!existsSync(CHROMIUM)) return `chromium not found at ${CHROMIUM} (scripts/setup.sh installs it)`;
  if (!existsSync(join(here, 'node_modules', 'playwright-core'))) return 'tests/page/node_modules is missing (run npm ci in tests/page)';
  return '';
}

const TYPES = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml', '.ttf': 'font/ttf', '.txt': 'text/plain; charset=utf-8',
};

export async function startServer(root = FRONTEND) {
  const server = createServer(async (req, res) => {
    try {
      let path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
      if (path.endsWith('/')) path += 'index.html';
      const file = normalize(join(root, path));
      if (!file.startsWith(root)) throw new Error('outside');
      await stat(file);
      res.writeHead(200, { 'content-type': TYPES[extname(file)] || 'application/octet-stream', 'cache-control': 'no-store' });
      res.end(await readFile(file));
    } catch {
      res.writeHead(404, { 'content-type': 'text/plain' });
      res.end('not found');
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}/`, close: () => new Promise((r) => server.close(r)) };
}

export const ARGS = ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
  '--no-first-run', '--disable-quic', '--disable-sync'];

export async function launch() {
  const { chromium } = await import('playwright-core');
  return chromium.launch({ executablePath: CHROMIUM, args: ARGS, headless: true });
}

// Opens a page; `opts` may carry viewport, colorScheme and a fake shell config.
export async function open(browser, url, opts = {}) {
  const context = await browser.newContext({
    viewport: opts.viewport || { width: 1200, height: 860 },
    colorScheme: opts.colorScheme || 'dark',
    reducedMotion: 'reduce',
  });
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  if (opts.shell) await page.addInitScript(installFakeShell, opts.shell);
  if (opts.dialogs) page.on('dialog', (d) => { const a = opts.dialogs.shift(); (a ? d.accept() : d.dismiss()).catch(() => {}); });
  await page.goto(url);
  return page;
}

// Runs inside the page before its scripts: a window shell whose answers the
// test sets in window.__fake.cfg. A value {$error: text} rejects with the text;
// {$pending: true} leaves the call open until __fake.settle(method, value).
function installFakeShell(cfg) {
  const fake = {
    cfg, calls: [], handlers: {}, pending: {}, themes: [], logged: [],
    emit(ev, payload) { (fake.handlers[ev] || []).forEach((fn) => fn(payload)); },
    settle(method, value, isError) {
      const p = fake.pending[method];
      delete fake.pending[method];
      if (p) (isError ? p.reject(value) : p.resolve(value));
    },
  };
  const answer = (method, args) => {
    fake.calls.push({ method, args: JSON.parse(JSON.stringify(args)) });
    const v = fake.cfg[method];
    if (v && v.$pending) return new Promise((resolve, reject) => { fake.pending[method] = { resolve, reject }; });
    if (v && v.$error !== undefined) return Promise.reject(v.$error);
    if (v && v.$seq) return Promise.resolve(JSON.parse(JSON.stringify(v.$seq.length > 1 ? v.$seq.shift() : v.$seq[0])));
    return Promise.resolve(v === undefined ? null : JSON.parse(JSON.stringify(v)));
  };
  const names = ['Info', 'Steps', 'OpenGuide', 'Cancel', 'Release', 'Releases', 'Download', 'ChooseISO', 'Drives', 'ConfirmErase', 'Prepare', 'Running', 'PrepareProblem'];
  const app = {};
  for (const n of names) app[n] = (...args) => answer(n, args);
  window.__fake = fake;
  if (cfg.$noShell) return;
  window.wren = {
    app,
    runtime: {
      on(ev, fn) { (fake.handlers[ev] = fake.handlers[ev] || []).push(fn); },
      logError(text) { fake.logged.push(text); },
      setTheme(t) { fake.themes.push(t); },
    },
  };
}

// Made-up controller data for the fake shell.
export const REL = (version, date, seed) => ({
  version, url: `https://example.test/${version}.iso`, sha256: String(seed).repeat(64).slice(0, 64), size: 3912400896, date,
});
export const DRIVE = (id, extra = {}) => ({
  id, device: `\\\\.\\PhysicalDrive${id}`, name: `Disk ${id}`, size: 30752636928, bus: 'USB', serial: `S${id}`,
  removable: true, sectorSize: 512, volumes: [], wrenStick: false, eligible: true, reason: '', ...extra,
});
export const ISO = { path: '/tmp/wren-local-live.iso', version: '2.4.1', sha256: 'a'.repeat(64), size: 3912400896, verified: true, bios: true };

export const text = (page, sel) => page.locator(sel).innerText();

// The contrast of every visible text in the main area and the header, and of
// the numbers that the done list draws before its items, against what lies
// behind it: the page's gradient at the text's height under the fills of its
// ancestors (a selected row's tint as strong as it is at the text's left), with
// the opacities on the way. Texts on an opaque image fill (accent button, warm
// tiles, the checked appearance button) and disabled buttons are left out.
export function contrasts() {
  const rgba = (c) => { const m = c.match(/[\d.]+/g).map(Number); return [m[0], m[1], m[2], m.length > 3 ? m[3] : 1]; };
  const over = (top, below) => top.slice(0, 3).map((v, i) => v * top[3] + below[i] * (1 - top[3])).concat(1);
  const lum = (c) => { const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; }; return 0.2126 * f(c[0]) + 0.7152 * f(c[1]) + 0.0722 * f(c[2]); };
  const root = getComputedStyle(document.documentElement);
  const hex = (name) => { const h = root.getPropertyValue(name).trim().slice(1); return [0, 2, 4].map((i) => parseInt(h.slice(i, i + 2), 16)).concat(1); };
  const top = hex('--bg');
  const bottom = hex('--bg2');
  const out = [];
  const measure = (el, text, pseudo) => {
    const r = el.getBoundingClientRect();
    if (!r.width || !r.height || el.closest('.sr, [hidden], button:disabled, .dev, .btn.ember, .lb, .rel-icon, .look button')) return;
    const chain = [];
    for (let a = el; a && a !== document.body; a = a.parentElement) chain.unshift(a);
    const t = Math.min(1, Math.max(0, (r.top + r.height / 2) / innerHeight));
    let bg = top.map((v, i) => v + (bottom[i] - v) * t);
    let alpha = 1;
    for (const a of chain) {
      const s = getComputedStyle(a);
      alpha *= Number(s.opacity);
      const fill = rgba(s.backgroundColor);
      if (fill[3] > 0) bg = over([fill[0], fill[1], fill[2], fill[3] * alpha], bg);
      // A left-to-right tint fading out at its second stop: its strength at
      // the text's left edge.
      const tint = /^linear-gradient\(90deg, (rgba?\([^)]*\))[^,]*, rgba?\([^)]*\) ([\d.]+)%/.exec(s.backgroundImage);
      if (tint) {
        const c = rgba(tint[1]);
        const box = a.getBoundingClientRect();
        const k = Math.max(0, 1 - (r.left - box.left) / (box.width * Number(tint[2]) / 100));
        bg = over([c[0], c[1], c[2], c[3] * alpha * k], bg);
      }
    }
    const s = getComputedStyle(el, pseudo);
    const fg = rgba(s.color);
    const seenFg = over([fg[0], fg[1], fg[2], fg[3] * alpha], bg);
    const [l1, l2] = [lum(seenFg), lum(bg)].sort((x, y) => y - x);
    const size = parseFloat(s.fontSize);
    const large = size >= 24 || (size >= 18.66 && Number(s.fontWeight) >= 700);
    const cls = (typeof el.className === 'string' && el.className) || el.tagName.toLowerCase();
    out.push({ text: text.slice(0, 40), cls: cls + (pseudo || ''), ratio: Math.round(((l1 + 0.05) / (l2 + 0.05)) * 100) / 100, need: large ? 3 : 4.5 });
  };
  const seen = new Set();
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const el = n.parentElement;
    if (!n.textContent.trim() || seen.has(el) || !el.closest('#main, .top')) continue;
    seen.add(el);
    measure(el, n.textContent.trim());
  }
  document.querySelectorAll('.done-list li').forEach((li, i) => measure(li, String(i + 1), '::before'));
  return out;
}
