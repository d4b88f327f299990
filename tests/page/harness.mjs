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
  const names = ['Info', 'Steps', 'OpenGuide', 'Cancel', 'Release', 'Releases', 'Download', 'ChooseISO', 'Drives', 'ConfirmErase', 'Prepare'];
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
