// The page under a demanding user: double clicks across screen changes,
// keyboard only, screen readers (axe-core and the live regions), contrast,
// a stick pulled on the confirm screen, a drive listing that hangs, stale
// events and long texts. Runs against the fake window shell.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { startServer, launch, open, missing, text, contrasts, REL, DRIVE, ISO } from './harness.mjs';

const why = missing();
if (why) console.log('SKIP: ' + why);
const require = createRequire(import.meta.url);

const STEPS = ['Prepare the stick', 'Copy the installer', 'Verify the copy', 'Make it bootable', 'Finish'];
const WREN = DRIVE('1', { name: 'Wren Drive', wrenStick: true, volumes: [{ label: 'WRENBOOT', mount: 'E:\\', fs: 'FAT32', size: 4.3e9 }, { label: 'WREN', mount: 'F:\\', fs: 'exFAT', size: 2.6e10 }] });
const PLAIN = DRIVE('2', { name: 'Plain Drive', volumes: [{ label: 'PHOTOS', mount: 'G:\\', fs: 'FAT32', size: 3e10 }] });
const OFF = (id) => DRIVE(id, { name: 'Mini ' + id, size: 8004304896, eligible: false, reason: 'Too small: at least 16 GB is needed (this drive has 8.0 GB)' });
const base = (extra = {}) => ({
  Info: { version: 'usb-v1.1', os: 'windows', guideUrl: 'https://example.test/setup', arm: false },
  Releases: [REL('3.0.0', '2026-03-01', 'a'), REL('2.9.0', '2026-01-15', 'b')],
  Download: ISO,
  Steps: STEPS,
  Drives: [PLAIN],
  ConfirmErase: true,
  Prepare: { ejected: true, ejectError: '' },
  ...extra,
});

describe('page under a demanding user', { skip: why || false }, () => {
  let server, browser;
  before(async () => { server = await startServer(); browser = await launch(); });
  after(async () => { await browser?.close(); await server?.close(); });
  const go = (shell, opts = {}) => open(browser, server.url, { viewport: { width: 1040, height: 800 }, shell, ...opts });
  const calls = (page, m) => page.evaluate((m) => window.__fake.calls.filter((c) => c.method === m).length, m);
  const h1 = (page) => text(page, 'h1');
  const toDrives = async (page) => {
    await page.locator('[data-do=download]:enabled').click();
    await page.locator('h1', { hasText: 'Choose the USB stick' }).waitFor();
    await page.locator('.opt input[name=drive]').first().waitFor();
  };
  const pick = async (page, name) => { await page.locator('.opt', { hasText: name }).click(); };
  const toConfirm = async (page, name) => { await toDrives(page); await pick(page, name); await page.click('[data-do=next]'); };
  const toDone = async (page) => {
    await toConfirm(page, 'Wren Drive');
    await page.click('[data-do=write]');
    await page.locator('h1', { hasText: 'Your stick is ready' }).waitFor();
  };
  const focused = (page) => page.evaluate(() => {
    const a = document.activeElement;
    if (!a || a === document.body) return 'body';
    if (a.tagName === 'INPUT') return a.name + '=' + a.value;
    if (a.hasAttribute('data-do')) return a.getAttribute('data-do') + (a.getAttribute('data-v') ? '=' + a.getAttribute('data-v') : '');
    return a.tagName.toLowerCase() + ':' + a.textContent;
  });

  // One row per screen change. `hits` names what sits under the pointer on
  // the new screen, so the second click of the double click really lands on
  // it; `calls` counts the bridge calls after the double click.
  const CHANGES = [
    { name: 'release to drives (Download)', shell: {}, at: async () => {}, btn: '[data-do=download]:enabled',
      h1: 'Choose the USB stick', calls: { Download: 1 } },
    { name: 'drives to release (Back)', shell: {}, at: toDrives, btn: '[data-do=back]', h1: 'Get the installer', calls: { Download: 1 } },
    { name: 'drives to confirm, Wren stick (Continue over "Update the stick")', shell: { Drives: [WREN, OFF('5')] },
      at: async (p) => { await toDrives(p); await pick(p, 'Wren Drive'); }, btn: '[data-do=next]', hits: '[data-do=write]',
      h1: 'Update this Wren stick', calls: { Prepare: 0, Steps: 0 } },
    { name: 'drives to confirm, plain stick (Continue over the acknowledgement)', shell: {},
      at: toDrives, btn: '[data-do=next]', hits: '.ack .opt',
      h1: 'Erase “PHOTOS”?', calls: { ConfirmErase: 0 }, check: async (p) => assert.equal(await p.locator('.ack input').isChecked(), false) },
    { name: 'confirm to drives (Back)', shell: { Drives: [PLAIN, WREN] }, at: (p) => toConfirm(p, 'Plain Drive'), btn: '[data-do=back]',
      h1: 'Choose the USB stick', calls: {} },
    { name: 'confirm to run (Update the stick)', shell: { Drives: [WREN], Prepare: { $pending: true } }, at: (p) => toConfirm(p, 'Wren Drive'),
      btn: '[data-do=write]', h1: null, calls: { Prepare: 1, Steps: 1 } },
    { name: 'done to drives (Prepare another stick)', shell: { Drives: [WREN] }, at: toDone, btn: '[data-do=again]',
      h1: 'Choose the USB stick', calls: { Prepare: 1 } },
    { name: 'error to drives (Start over)', shell: { Drives: [WREN], Prepare: { $error: 'writing out the stick: gone' } },
      at: async (p) => { await toConfirm(p, 'Wren Drive'); await p.click('[data-do=write]'); await p.locator('.sel-text').waitFor(); },
      btn: '[data-do=again]', h1: 'Choose the USB stick', calls: { Prepare: 1 } },
  ];

  it('a double click acts once, on the screen where it began', async () => {
    for (const c of CHANGES) {
      const page = await go(base(c.shell));
      await page.locator('[data-do=download]:enabled').waitFor();
      await c.at(page);
      const b = await page.locator(c.btn).boundingBox();
      const x = b.x + b.width / 2;
      const y = b.y + b.height / 2;
      await page.mouse.dblclick(x, y);
      await page.waitForTimeout(150);
      if (c.h1) assert.equal(await h1(page), c.h1, c.name);
      else assert.equal(await page.locator('#r-tracker').count(), 1, c.name);
      if (c.hits) {
        const under = await page.evaluate(([x, y, sel]) => !!document.elementFromPoint(x, y)?.closest(sel), [x, y, c.hits]);
        assert.equal(under, true, c.name + ': the second click should land on ' + c.hits);
      }
      for (const [m, n] of Object.entries(c.calls)) assert.equal(await calls(page, m), n, c.name + ': ' + m);
      if (c.check) await c.check(page);
      // A fresh click on the new screen still works.
      if (c.hits === '.ack .opt') {
        await page.click('.ack .opt');
        assert.equal(await page.locator('.ack input').isChecked(), true);
      }
      assert.deepEqual(page.errors, [], c.name);
      await page.context().close();
    }
  });

  it('keyboard only: focus stays on the control after each redraw, a new screen focuses its heading', async () => {
    const page = await go(base({ Drives: [PLAIN, WREN, OFF('5')], ConfirmErase: false }));
    await page.locator('.rel-latest').waitFor();
    // The appearance switch is one Tab stop; arrow keys move the choice.
    await page.keyboard.press('Tab');
    assert.equal(await focused(page), 'look=system');
    await page.keyboard.press('ArrowRight');
    assert.equal(await focused(page), 'look=light');
    assert.equal(await page.getAttribute('html', 'data-look'), 'light');
    await page.keyboard.press('Tab');
    assert.equal(await focused(page), 'release=0');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await focused(page), 'look=light');
    await page.keyboard.press('ArrowLeft');
    assert.equal(await focused(page), 'look=system');

    await page.focus('[data-do=download]');
    await page.keyboard.press('Enter');
    await page.locator('.opt input[name=drive]').first().waitFor();
    assert.equal(await focused(page), 'h1:Choose the USB stick');
    await page.keyboard.press('Tab');
    assert.equal(await focused(page), 'drive=2');
    await page.keyboard.press('Space');
    assert.equal(await focused(page), 'drive=2');
    assert.equal(await page.locator('input[value="2"]').isChecked(), true);
    await page.keyboard.press('ArrowDown');
    assert.equal(await focused(page), 'drive=1');
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('ArrowDown');
    assert.equal(await focused(page), 'drive=1');
    assert.equal(await text(page, '.opt.sel .opt-title'), 'Wren Drive');
    // A poll that redraws keeps focus too.
    await page.evaluate(() => { window.__fake.cfg.Drives = window.__fake.cfg.Drives.slice(0, 2); });
    await page.locator('.opt').nth(2).waitFor({ state: 'detached', timeout: 5000 });
    assert.equal(await focused(page), 'drive=1');

    await page.keyboard.press('Tab');
    assert.equal(await focused(page), 'showall');
    await page.keyboard.press('Space');
    assert.equal(await focused(page), 'showall');
    await page.locator('.opt input[name=drive]').first().waitFor();
    assert.equal(await focused(page), 'showall');
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Space');
    assert.equal(await focused(page), 'drive=1');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Tab');
    await page.keyboard.press('Tab');
    assert.equal(await focused(page), 'next');
    await page.keyboard.press('Enter');
    assert.equal(await focused(page), 'h1:Update this Wren stick');
    await page.keyboard.press('Tab');
    assert.equal(await focused(page), 'mode=update');
    await page.keyboard.press('ArrowDown');
    assert.equal(await focused(page), 'mode=fresh');
    assert.equal(await h1(page), 'Erase “WRENBOOT” and “WREN”?');
    await page.keyboard.press('Tab');
    assert.equal(await focused(page), 'ack=1');
    await page.keyboard.press('Space');
    assert.equal(await focused(page), 'ack=1');
    assert.equal(await page.locator('[data-do=write]').isEnabled(), true);
    await page.keyboard.press('Tab');
    await page.keyboard.press('Tab');
    assert.equal(await focused(page), 'write');
    await page.keyboard.press('Enter'); // the erase dialog says no
    await page.waitForFunction(() => window.__fake.calls.some((c) => c.method === 'ConfirmErase'));
    assert.equal(await focused(page), 'write');
    // A screen change by keyboard: Back leads to the drives screen's heading.
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Enter');
    assert.equal(await focused(page), 'h1:Choose the USB stick');
    assert.deepEqual(page.errors, []);
  });

  it('every screen passes axe-core without serious or critical findings, in both looks', async () => {
    const axe = require.resolve('axe-core/axe.min.js');
    for (const colorScheme of ['dark', 'light']) {
      const found = [];
      const check = async (page, screen) => {
        await page.waitForTimeout(250); // the screen's fade-in
        await page.addScriptTag({ path: axe });
        const v = await page.evaluate(async () => (await window.axe.run(document, { resultTypes: ['violations'] })).violations
          .filter((x) => x.impact === 'serious' || x.impact === 'critical')
          .map((x) => x.id + ': ' + x.nodes.map((n) => n.target.join(' ')).join(', ')));
        found.push(...v.map((x) => colorScheme + ' ' + screen + ': ' + x));
      };
      let page = await go(base({ Drives: [PLAIN, WREN, OFF('5')], Prepare: { $pending: true } }), { colorScheme });
      await page.locator('.rel-latest').waitFor();
      await check(page, 'release');
      await toDrives(page);
      await check(page, 'drives');
      await pick(page, 'Plain Drive');
      await page.click('[data-do=next]');
      await check(page, 'confirm (erase)');
      await page.click('[data-do=back]');
      await pick(page, 'Wren Drive');
      await page.click('[data-do=next]');
      await check(page, 'confirm (update)');
      await page.click('[data-do=write]');
      await page.locator('#r-tracker li').first().waitFor();
      // Enough log lines to make the log box scroll.
      await page.evaluate(() => { window.__fake.emit('progress', { step: 1, fraction: 0.4, overall: 0.3, detail: 'live/filesystem.squashfs' }); for (let i = 0; i < 40; i++) window.__fake.emit('log', 'line ' + i); });
      await page.click('#r-log summary');
      await check(page, 'run');
      await page.evaluate(() => window.__fake.settle('Prepare', { ejected: false, ejectError: 'the stick is busy' }));
      await page.locator('.eject-note').waitFor();
      await check(page, 'done');
      await page.context().close();
      page = await go(base({ Drives: [WREN], Prepare: { $error: 'writing out the stick: gone' } }), { colorScheme });
      await toConfirm(page, 'Wren Drive');
      await page.click('[data-do=write]');
      await page.locator('.sel-text').waitFor();
      await check(page, 'error');
      await page.context().close();
      assert.deepEqual(found, []);
    }
  });

  it('every text reaches 4.5:1 (3:1 when large), a disabled drive row still reads as disabled', async () => {
    for (const colorScheme of ['dark', 'light']) {
      const low = [];
      const page = await go(base({ Drives: [PLAIN, OFF('5')], Prepare: { $pending: true } }), { colorScheme });
      const scan = async (screen) => {
        await page.waitForTimeout(250);
        for (const c of await page.evaluate(contrasts)) if (c.ratio < c.need) low.push(`${colorScheme} ${screen}: ${c.cls} "${c.text}" ${c.ratio}`);
      };
      await page.locator('.rel-latest').waitFor();
      await page.click('.older summary');
      await scan('release');
      await toDrives(page);
      await scan('drives');
      const off = page.locator('.opt.off');
      assert.equal(await off.locator('input').isDisabled(), true);
      assert.equal(await text(off, '.pill.warn'), "CAN'T USE");
      assert.ok(Number(await off.locator('.drv-icon').evaluate((e) => getComputedStyle(e).opacity)) < 0.5);
      await pick(page, 'Plain Drive');
      await page.click('[data-do=next]');
      await scan('confirm');
      await page.click('.ack .opt');
      await page.click('[data-do=write]');
      await page.locator('#r-tracker li').first().waitFor();
      await page.evaluate(() => window.__fake.emit('progress', { step: 2, fraction: 0.4, overall: 0.7, detail: 'EFI/boot/bootx64.efi' }));
      await scan('run');
      await page.evaluate(() => window.__fake.settle('Prepare', { ejected: true, ejectError: '' }));
      await page.locator('.done-list').waitFor();
      await scan('done');
      await page.context().close();
      assert.deepEqual(low, []);
    }
  });

  it('a stick pulled while the confirm screen shows: the screen says so and leads back', async () => {
    const page = await go(base({ Drives: [PLAIN] }));
    await toDrives(page);
    await page.locator('.opt.sel').waitFor();
    await page.evaluate(() => { window.__fake.cfg.Drives = { $pending: true }; });
    await page.waitForFunction(() => !!window.__fake.pending.Drives, null, { timeout: 5000 });
    await page.click('[data-do=next]');
    await page.click('.ack .opt');
    // The poll that was under way answers without the stick; another eligible
    // drive must not take its place under the confirm screen.
    await page.evaluate(() => window.__fake.settle('Drives', [{ id: '9', name: 'Other', size: 3e10, eligible: true, volumes: [] }]));
    await page.locator('h1', { hasText: 'The stick is gone' }).waitFor();
    assert.equal(await text(page, '.err'), 'The USB stick you chose is no longer connected.');
    assert.equal(await page.locator('[data-do=write]').count(), 0);
    await page.waitForFunction(() => document.getElementById('alarm').textContent === 'The USB stick you chose is no longer connected.');
    await page.evaluate(() => { window.__fake.cfg.Drives = [{ id: '9', name: 'Other', size: 3e10, eligible: true, volumes: [] }]; });
    await page.click('[data-do=back]');
    assert.equal(await h1(page), 'Choose the USB stick');
    await page.locator('.opt').waitFor();
    assert.equal(await calls(page, 'ConfirmErase'), 0);
  });

  it('a hung drive listing: after a while the screen says so; coming back or flipping the switch asks again', async () => {
    const page = await go(base({ Drives: { $pending: true } }));
    await page.clock.install();
    await page.locator('[data-do=download]:enabled').click();
    await page.locator('h1', { hasText: 'Choose the USB stick' }).waitFor();
    await page.clock.fastForward(6000);
    assert.equal(await page.locator('#drives-slow').count(), 0);
    assert.equal(await calls(page, 'Drives'), 1); // the poll does not pile calls up
    await page.clock.fastForward(5000);
    await page.locator('#drives-slow').waitFor();
    assert.match(await text(page, '#drives-slow'), /^Still looking for drives\./);
    assert.equal(await page.locator('.skel').count(), 1);
    // Leaving and coming back starts a new listing.
    await page.click('[data-do=back]');
    await page.click('[data-do=download]');
    await page.waitForFunction(() => window.__fake.calls.filter((c) => c.method === 'Drives').length === 2);
    assert.equal(await page.locator('#drives-slow').count(), 0);
    // That one hangs too: flipping the switch after the wait asks again.
    await page.clock.fastForward(11000);
    await page.locator('#drives-slow').waitFor();
    await page.click('[data-do=showall]');
    await page.waitForFunction(() => window.__fake.calls.filter((c) => c.method === 'Drives').length === 3);
    await page.evaluate(() => window.__fake.settle('Drives', [{ id: '9', name: 'SD', size: 6e10, eligible: true, volumes: [] }]));
    await page.locator('.opt.sel').waitFor();
    assert.equal(await page.locator('#drives-slow, .skel').count(), 0);
    // Once a call answers, the poll goes on.
    await page.evaluate(() => { window.__fake.cfg.Drives = []; });
    await page.clock.fastForward(2100);
    await page.locator('.waiting').waitFor();
  });

  it('each run starts clean: events before the run screen are dropped; steps and outcomes are announced', async () => {
    const page = await go(base({ Drives: [WREN], Steps: { $pending: true }, Prepare: { $pending: true } }));
    await toConfirm(page, 'Wren Drive');
    await page.click('[data-do=write]');
    await page.waitForFunction(() => !!window.__fake.pending.Steps);
    await page.evaluate(() => { window.__fake.emit('progress', { step: 3, fraction: -1, overall: 0.93, detail: 'old' }); window.__fake.emit('log', 'old line'); });
    await page.evaluate((s) => window.__fake.settle('Steps', s), STEPS);
    await page.locator('#r-tracker li').first().waitFor();
    assert.equal(await text(page, '#r-hero'), '0%');
    assert.equal(await page.locator('#r-tracker li.on .lbl').textContent(), 'Prepare the stick');
    assert.equal(await page.locator('#r-logbox').textContent(), '');
    assert.equal(await page.locator('h1').textContent(), 'Updating the Wren stick');
    await page.waitForFunction(() => document.getElementById('say').textContent === 'Updating the Wren stick. Prepare the stick');
    await page.evaluate(() => { window.__fake.emit('progress', { step: 1, fraction: 0, overall: 0.05, detail: '' }); window.__fake.emit('log', 'Boot partition: E:\\, data partition: F:\\'); });
    await page.waitForFunction(() => document.getElementById('say').textContent === 'Copy the installer');
    assert.equal(await page.locator('#r-logbox').textContent(), 'Boot partition: E:\\, data partition: F:\\');
    // The log box scrolls: it is reachable by keyboard.
    await page.click('#r-log summary');
    await page.focus('#r-log summary');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'r-logbox');
    await page.evaluate(() => window.__fake.settle('Prepare', { ejected: false, ejectError: 'the stick is busy' }));
    await page.waitForFunction(() => /^Your stick is ready\. Eject it before unplugging\. .*the stick is busy/.test(document.getElementById('say').textContent));
    // A late event does not reach the finished run's log.
    await page.evaluate(() => window.__fake.emit('log', 'late'));
    assert.doesNotMatch(await page.locator('#r-logbox').textContent(), /late/);

    // A failure: the outcome politely, the error assertively.
    await page.evaluate(() => { window.__fake.cfg.Prepare = { $error: 'verifying EFI/boot/bootx64.efi: read error' }; window.__fake.cfg.Steps = ['A']; });
    await page.click('[data-do=again]');
    await page.locator('.opt.sel').waitFor();
    await page.click('[data-do=next]');
    await page.click('[data-do=write]');
    await page.waitForFunction(() => document.getElementById('alarm').textContent === 'Verifying EFI/boot/bootx64.efi: read error');
    assert.equal(await page.evaluate(() => document.getElementById('say').textContent), "That didn't work");
  });

  // One row per long text: where it shows, and what must stay whole.
  const LONG_VERSION = '2.4.1-' + 'nightly'.repeat(16) + '+b1234';
  const LONG_LABEL = 'L'.repeat(60);
  const LONGS = [
    { name: '120-character version on the release screen', shell: { Releases: [REL('3.0.0', '2026-03-01', 'a'), REL(LONG_VERSION.slice(0, 120), '2026-01-15', 'b')] },
      at: async (p) => { await p.locator('.rel-latest').waitFor(); await p.click('.older summary'); await p.locator('.older-list .opt').click(); },
      tip: ['[data-do=download]', 'Download ' + LONG_VERSION.slice(0, 120) + ' and continue'] },
    { name: '120-character version in the chip and on the confirm screen', shell: { Download: { ...ISO, version: LONG_VERSION.slice(0, 120) } },
      at: (p) => toConfirm(p, 'Plain Drive'), tip: ['#iso-chip span', LONG_VERSION.slice(0, 120)], ellipsis: '#iso-chip span' },
    { name: '60-character label in the confirm heading and the drive row',
      shell: { Drives: [DRIVE('3', { name: 'N'.repeat(80), volumes: [{ label: LONG_LABEL, mount: 'E:\\', fs: 'FAT32', size: 1 }] })] },
      at: async (p) => { await toDrives(p); await p.locator('.opt.sel').waitFor(); await p.click('[data-do=next]'); } },
  ];

  it('long texts wrap or end in an ellipsis with the whole text as tooltip, at 1040 and 560 px', async () => {
    for (const width of [1040, 560]) {
      for (const c of LONGS) {
        const page = await go(base(c.shell), { viewport: { width, height: 800 } });
        await c.at(page);
        await page.waitForTimeout(250);
        const m = await page.evaluate(() => {
          const main = document.getElementById('main');
          const r = main.getBoundingClientRect();
          const out = Array.from(main.querySelectorAll('*')).filter((e) => { const b = e.getBoundingClientRect(); return b.width && (b.right > r.right + 0.5 || b.left < r.left - 0.5); });
          const top = document.querySelector('.top');
          return { main: main.scrollWidth - main.clientWidth, top: top.scrollWidth - top.clientWidth, doc: document.documentElement.scrollWidth - innerWidth,
            out: out.map((e) => e.className || e.tagName).slice(0, 5) };
        });
        assert.deepEqual(m, { main: 0, top: 0, doc: 0, out: [] }, `${c.name} at ${width}`);
        if (c.tip) assert.equal(await page.getAttribute(c.tip[0], 'title'), c.tip[1], c.name);
        if (c.ellipsis) {
          const e = await page.locator(c.ellipsis).evaluate((el) => ({ cut: el.scrollWidth > el.clientWidth, how: getComputedStyle(el).textOverflow }));
          assert.deepEqual(e, { cut: true, how: 'ellipsis' }, c.name);
        }
        await page.context().close();
      }
    }
  });
});
