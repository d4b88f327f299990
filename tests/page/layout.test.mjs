// Looks and layouts: the light and dark tokens, the narrow-window layouts at
// 901, 900 and 560 px, and the style sheets staying within what WebKitGTK 2.38
// renders.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { startServer, launch, open, missing, FRONTEND } from './harness.mjs';

const why = missing();
if (why) console.log('SKIP: ' + why);

describe('style sheets', () => {
  it('use no :has(), color-mix() or container queries', async () => {
    for (const f of ['app.css', 'usb.css']) {
      const css = (await readFile(join(FRONTEND, f), 'utf8')).replace(/\/\*[\s\S]*?\*\//g, '');
      for (const bad of [/:has\(/, /color-mix\(/, /@container\b/, /\bcontainer(-type|-name)?\s*:/, /\bc(q[whib]|qmin|qmax)\b/]) {
        assert.doesNotMatch(css, bad, `${f} uses ${bad}`);
      }
    }
  });
});

describe('looks and narrow layouts', { skip: why || false }, () => {
  let server, browser;
  before(async () => { server = await startServer(); browser = await launch(); });
  after(async () => { await browser?.close(); await server?.close(); });

  const tokens = (page) => page.evaluate(() => {
    const s = getComputedStyle(document.documentElement);
    return { bg: s.getPropertyValue('--bg').trim(), glow: s.getPropertyValue('--glow').trim(), hw: s.getPropertyValue('--hw').trim(), scheme: s.colorScheme };
  });

  it('data-look wins over the system; without it the system decides', async () => {
    const cases = [
      { system: 'dark', look: null, bg: '#08090b' },
      { system: 'light', look: null, bg: '#ffffff' },
      { system: 'light', look: 'dark', bg: '#08090b' },
      { system: 'dark', look: 'light', bg: '#ffffff' },
    ];
    for (const c of cases) {
      const page = await open(browser, server.url + '?mock', { colorScheme: c.system });
      await page.evaluate((l) => { if (l) document.documentElement.setAttribute('data-look', l); else document.documentElement.removeAttribute('data-look'); }, c.look);
      const t = await tokens(page);
      const name = `system ${c.system}, data-look ${c.look}`;
      assert.equal(t.bg, c.bg, name);
      if (c.bg === '#ffffff') {
        assert.equal(t.glow, 'transparent', name);
        assert.equal(t.hw, '400', name);
        assert.equal(t.scheme, 'light', name);
      } else {
        assert.equal(t.hw, '300', name);
        assert.equal(t.scheme, 'dark', name);
      }
      await page.context().close();
    }
  });

  it('a saved look is applied before the first paint', async () => {
    const page = await open(browser, server.url + '?mock', { colorScheme: 'dark' });
    await page.evaluate(() => localStorage.setItem('look', 'light'));
    // Stop the page script to see what the head's one-line script did alone.
    await page.route('**/usb.js', (r) => r.fulfill({ body: '', contentType: 'text/javascript' }));
    await page.reload();
    assert.equal(await page.getAttribute('html', 'data-look'), 'light');
    await page.context().close();
  });

  it('the first screen is shown whole, in its own fonts and the saved look, even when the fonts are slow', async () => {
    for (const c of [{ system: 'dark', look: 'light', bg: '#ffffff' }, { system: 'light', look: 'dark', bg: '#08090b' }]) {
      const page = await open(browser, server.url + '?mock', { colorScheme: c.system });
      await page.evaluate((l) => localStorage.setItem('look', l), c.look);
      // What the page looks like at the moment it shows itself, and before.
      await page.addInitScript(() => {
        const faces = ['.brand-name', '.brand-sub', '.eyebrow', 'h1', '.muted', '.btn', '.link'];
        addEventListener('DOMContentLoaded', () => {
          window.__before = { visibility: getComputedStyle(document.getElementById('app')).visibility, h1: !!document.querySelector('h1') };
        });
        new MutationObserver((_, obs) => {
          if (!document.body || document.body.classList.contains('starting')) return;
          obs.disconnect();
          const missingFaces = faces.filter((q) => { const el = document.querySelector(q); return !el || !document.fonts.check(getComputedStyle(el).font); });
          window.__shown = { look: document.documentElement.getAttribute('data-look'), missingFaces,
            h1: document.querySelector('h1')?.textContent, background: getComputedStyle(document.body).backgroundImage !== 'none',
            bg: getComputedStyle(document.documentElement).getPropertyValue('--bg').trim(),
            enter: !!document.querySelector('.view.enter') };
        }).observe(document, { subtree: true, attributes: true, attributeFilter: ['class'] });
      });
      await page.route('**/fonts/*.ttf', async (r) => { await new Promise((ok) => setTimeout(ok, 400)); await r.continue(); });
      await page.reload();
      await page.waitForFunction(() => window.__shown, null, { timeout: 10000 });
      const name = `system ${c.system}, saved ${c.look}`;
      assert.deepEqual(await page.evaluate(() => window.__before), { visibility: 'hidden', h1: false }, name);
      const shown = await page.evaluate(() => window.__shown);
      assert.deepEqual(shown, { look: c.look, missingFaces: [], h1: 'Get the installer', background: true, bg: c.bg, enter: false }, name);
      await page.context().close();
    }
  });

  it('progress 0 is an empty track and 1 a full one', async () => {
    const page = await open(browser, server.url + '?mock');
    const widths = await page.evaluate(() => ['0', '1'].map((p) => {
      const bar = document.createElement('div');
      bar.className = 'bar';
      bar.style.width = '200px';
      bar.innerHTML = '<i style="--p:' + p + ';transition:none"></i>';
      document.getElementById('main').appendChild(bar);
      return bar.firstChild.getBoundingClientRect().width;
    }));
    assert.deepEqual(widths, [0, 200]);
    await page.context().close();
  });

  const at = (width) => open(browser, server.url + '?mock&screen=drives', { viewport: { width, height: 800 } });
  const box = (page, sel) => page.locator(sel).first().boundingBox();

  it('the wizard sits beside the content above 900 px and above it from 900 px down', async () => {
    for (const [width, beside] of [[901, true], [900, false], [560, false]]) {
      const page = await at(width);
      await page.locator('.opts .opt').first().waitFor();
      const w = await box(page, '.wizard');
      const body = await box(page, '.flow-body');
      if (beside) {
        assert.ok(w.x + w.width <= body.x, `${width}: wizard left of the content`);
      } else {
        assert.ok(w.y + w.height <= body.y, `${width}: wizard above the content`);
        const shown = await page.$$eval('.wizard .lbl', (ls) => ls.filter((l) => l.getBoundingClientRect().width > 1).map((l) => l.textContent));
        assert.deepEqual(shown, ['USB stick'], `${width}: only the current stage keeps its label`);
      }
      // Nothing sticks out sideways.
      assert.equal(await page.evaluate(() => document.getElementById('main').scrollWidth <= document.getElementById('main').clientWidth), true, `${width}: no sideways scroll`);
      await page.context().close();
    }
  });

  it('at 560 px the brand line hides, the header controls shrink and the actions share their row', async () => {
    for (const [width, narrow] of [[561, false], [560, true]]) {
      const page = await at(width);
      await page.locator('.opts .opt').first().waitFor();
      assert.equal(await page.locator('.brand-sub').isVisible(), !narrow, `${width}: brand line`);
      assert.equal((await box(page, '#look')).height, narrow ? 36 : 40);
      assert.equal((await box(page, '#look button')).width, narrow ? 30 : 34);
      const [a, b] = await page.$$eval('.actions > *', (els) => els.map((e) => e.getBoundingClientRect().width));
      if (narrow) assert.ok(Math.abs(a - b) < 1, `equal parts: ${a} vs ${b}`);
      else assert.ok(a + b < 400, `natural widths: ${a} + ${b}`);
      await page.context().close();
    }
  });

  it('the running screen puts the tracker above the content at 900 px, labelled only at the current step', async () => {
    for (const [width, above] of [[1200, false], [900, true]]) {
      const page = await open(browser, server.url + '?mock&screen=drives', { viewport: { width, height: 800 } });
      await page.locator('.opt', { hasText: 'Mass Storage Device' }).click();
      await page.click('[data-do=next]');
      // The preview's run stops at its first step: on a slow machine it
      // could otherwise end, and its screen go, while the layout is measured.
      await page.evaluate(() => {
        const later = window.setTimeout;
        window.setTimeout = (fn, ms, ...args) => (ms >= 100 ? 0 : later(fn, ms, ...args));
      });
      await page.click('[data-do=write]');
      await page.locator('#r-tracker li.on').waitFor();
      const t = await box(page, '#r-tracker');
      const m = await box(page, '.run-main');
      if (above) {
        assert.ok(t.y + t.height <= m.y);
        const shown = await page.$$eval('#r-tracker .lbl', (ls) => ls.filter((l) => l.getBoundingClientRect().width > 1).length);
        assert.equal(shown, 1);
      } else {
        assert.ok(m.x + m.width <= t.x);
      }
      await page.context().close();
    }
  });
});
