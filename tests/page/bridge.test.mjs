// The page against a fake window shell (window.wren.app / window.wren.runtime):
// the real bridge path, with the controller's answers set per test.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launch, open, missing, text, REL, DRIVE, ISO } from './harness.mjs';

const why = missing();
if (why) console.log('SKIP: ' + why);

const STEPS = ['Prepare the stick', 'Copy the installer', 'Verify the copy', 'Make it bootable', 'Finish'];
const base = (extra = {}) => ({
  Info: { version: 'usb-v1.1', os: 'windows', guideUrl: 'https://example.test/setup', arm: false },
  Releases: [REL('3.0.0', '2026-03-01', 'a'), REL('2.9.0', '2026-01-15', 'b'), REL('2.8.0', '', 'c')],
  Download: ISO,
  Steps: STEPS,
  Drives: [DRIVE('1')],
  ...extra,
});

describe('page on the bridge', { skip: why || false }, () => {
  let server, browser;
  before(async () => { server = await startServer(); browser = await launch(); });
  after(async () => { await browser?.close(); await server?.close(); });
  const go = (shell, opts = {}) => open(browser, server.url, { shell, ...opts });
  const calls = (page, m) => page.evaluate((m) => window.__fake.calls.filter((c) => c.method === m).map((c) => c.args), m);
  const toDrives = async (page) => {
    await page.locator('[data-do=download]:enabled').click();
    await page.locator('h1', { hasText: 'Choose the USB stick' }).waitFor();
  };

  it('three releases: picking an older one changes the button, opens the fold and downloads that version', async () => {
    const page = await go(base());
    await page.locator('.rel-latest.sel').waitFor();
    assert.equal(await page.locator('.older').getAttribute('open'), null);
    assert.equal(await text(page, '[data-do=download]'), 'Download and continue');
    await page.click('.older summary');
    await page.locator('.opt', { hasText: 'Wren Local 2.9.0' }).click();
    assert.equal(await text(page, '[data-do=download]'), 'Download 2.9.0 and continue');
    assert.notEqual(await page.locator('.older').getAttribute('open'), null);
    assert.equal(await text(page, '.older-note'), '2.9.0 is not the latest version. Pick it only if the latest one does not work for you.');
    // The older row shows size and date, and the digest at its end with the full digest as tooltip.
    const row = page.locator('.older-list .opt').nth(0);
    assert.match(await row.locator('.opt-sub').innerText(), /^3\.9 GB · \S+/);
    assert.equal(await row.locator('.sha').getAttribute('title'), 'SHA256 ' + 'b'.repeat(64));
    assert.equal(await page.locator('.older-list .opt').nth(1).locator('.opt-sub').innerText(), '3.9 GB'); // no date
    await page.click('[data-do=download]');
    await page.locator('h1', { hasText: 'Choose the USB stick' }).waitFor();
    assert.deepEqual(await calls(page, 'Download'), [['2.9.0']]);
    assert.deepEqual(await calls(page, 'Release'), []);
  });

  it('a release date is the calendar day in the user locale, whatever the time zone', async () => {
    for (const timezoneId of ['Pacific/Kiritimati', 'Pacific/Pago_Pago']) {
      const context = await browser.newContext({ timezoneId, locale: 'en-US' });
      const page = await context.newPage();
      await page.addInitScript((cfg) => { window.wren = { app: { Info: async () => ({}), Releases: async () => cfg, Release: async () => null, Steps: async () => [] }, runtime: { on() {}, logError() {}, setTheme() {} } }; },
        [REL('3.0.0', '2026-03-01', 'a')]);
      await page.goto(server.url);
      await page.locator('.rel-sub').waitFor();
      assert.match(await text(page, '.rel-sub'), /^3\.9 GB · Mar 1, 2026 · /, timezoneId);
      await context.close();
    }
  });

  it('both manifests failing: warning with the error, download disabled, a chosen file still works', async () => {
    const page = await go(base({
      Releases: { $error: 'the download server answered 404 Not Found for https://x/installer/releases.json' },
      Release: { $error: 'could not reach the download server: timeout' },
      ChooseISO: { ...ISO, verified: false, version: '3.1.0-dev' },
    }));
    await page.locator('.warnline').waitFor();
    assert.equal(await text(page, '.warnline'),
      'Could not check for the latest release: Could not reach the download server: timeout\nYou can still use an ISO file you downloaded before.');
    assert.equal(await page.locator('[data-do=download]').isDisabled(), true);
    await page.click('[data-do=choose]');
    await page.locator('h1', { hasText: 'Choose the USB stick' }).waitFor();
    assert.equal(await text(page, '#iso-chip'), '3.1.0-DEV');
    assert.equal(await page.locator('#iso-chip .m-warn').count(), 1);
  });

  it('the list failing but the manifest working shows one plain card', async () => {
    const page = await go(base({ Releases: { $error: 'nope' }, Release: REL('3.0.0', '', 'd') }));
    await page.locator('.panel .rel').waitFor();
    assert.equal(await page.locator('.rel-latest, .pill, .older, input[name=release]').count(), 0);
    assert.equal(await text(page, '.rel-title'), 'Wren Local 3.0.0');
  });

  it('a failed download shows its error under the box; "cancelled" shows nothing', async () => {
    const page = await go(base({ Download: { $error: 'checksum mismatch: expected a, got b' } }));
    await page.locator('[data-do=download]:enabled').click();
    await page.locator('.err').waitFor();
    assert.equal(await text(page, '.err'), 'Checksum mismatch: expected a, got b');
    await page.evaluate(() => { window.__fake.cfg.Download = { $error: 'cancelled' }; });
    await page.click('[data-do=download]');
    await page.locator('.err').waitFor({ state: 'detached' });
    assert.equal(await text(page, 'h1'), 'Get the installer');
  });

  it('"bytes" events draw progress only while a transfer runs', async () => {
    const page = await go(base({ Download: { $pending: true } }));
    await page.locator('[data-do=download]:enabled').waitFor();
    await page.evaluate(() => window.__fake.emit('bytes', { done: 5e8, total: 1e9, phase: 'download' }));
    assert.equal(await page.locator('.rel-prog').count(), 0);
    await page.click('[data-do=download]');
    await page.evaluate(() => window.__fake.emit('bytes', { done: 250e6, total: 1e9, phase: 'check' }));
    assert.equal(await text(page, '.rel-prog .facts'), 'Checking the file · 250 MB of 1.0 GB');
    assert.equal(await page.locator('.rel-prog .bar > i').getAttribute('style'), '--p:0.2500');
    await page.click('[data-do=cancel]');
    assert.deepEqual(await calls(page, 'Cancel'), [[]]);
    await page.evaluate(() => window.__fake.settle('Download', 'cancelled', true));
    await page.locator('.rel-prog').waitFor({ state: 'detached' });
  });

  it('drive selection: one eligible drive is chosen, two are not, an unplugged one is dropped', async () => {
    const one = [DRIVE('1'), DRIVE('2', { eligible: false, reason: 'Too large: drives over 2 TB are not supported' })];
    const page = await go(base({ Drives: { $seq: [one, one, [DRIVE('2', { eligible: false, reason: 'x' })]] } }));
    await toDrives(page);
    await page.locator('.opt.sel').waitFor();
    assert.equal(await text(page, '.opt.sel .opt-title'), 'Disk 1');
    assert.equal(await page.locator('[data-do=next]').isEnabled(), true);
    assert.equal(await page.locator('.opt.off input').isDisabled(), true);
    // The poll after next brings a list without it: unselected, Continue disabled.
    await page.locator('.opt.sel').waitFor({ state: 'detached', timeout: 6000 });
    assert.equal(await page.locator('[data-do=next]').isDisabled(), true);

    const two = await go(base({ Drives: [DRIVE('1'), DRIVE('2')] }));
    await toDrives(two);
    await two.locator('.opt').nth(1).waitFor();
    assert.equal(await two.locator('.opt.sel').count(), 0);
    await two.locator('.opt').nth(1).click();
    assert.equal(await text(two, '.opt.sel .opt-title'), 'Disk 2');
  });

  it('the poll does not redraw an unchanged list, and a listing error shows until the next success', async () => {
    const page = await go(base({ Drives: [DRIVE('1'), DRIVE('2')] }));
    await toDrives(page);
    await page.locator('.opt').nth(1).waitFor();
    await page.evaluate(() => { window.__first = document.querySelector('.opt'); });
    await page.waitForFunction(() => window.__fake.calls.filter((c) => c.method === 'Drives').length >= 2, null, { timeout: 5000 });
    assert.equal(await page.evaluate(() => window.__first === document.querySelector('.opt')), true);
    await page.evaluate(() => { window.__fake.cfg.Drives = { $error: 'listing drives: powershell failed' }; });
    await page.locator('.err').waitFor({ timeout: 5000 });
    assert.equal(await text(page, '.err'), 'Listing drives: powershell failed');
    assert.equal(await page.locator('.opt').count(), 2);
  });

  it('show all clears the selection, shows the placeholder, and drops a list asked for before the flip', async () => {
    const page = await go(base());
    await toDrives(page);
    await page.locator('.opt.sel').waitFor();
    await page.evaluate(() => { window.__fake.cfg.Drives = { $pending: true }; });
    await page.waitForFunction(() => !!window.__fake.pending.Drives, null, { timeout: 5000 }); // a poll is under way
    await page.click('[data-do=showall]');
    assert.equal(await page.getAttribute('.switch', 'aria-checked'), 'true');
    assert.equal(await page.locator('.skel').count(), 1);
    assert.equal(await page.locator('[data-do=next]').isDisabled(), true);
    // The poll that was under way answers for the old switch position: not shown.
    await page.evaluate(() => window.__fake.settle('Drives', [{ id: '1', name: 'Disk 1', size: 3e10, eligible: true, volumes: [] }]));
    await page.waitForFunction(() => !!window.__fake.pending.Drives, null, { timeout: 5000 });
    assert.equal(await page.locator('.skel').count(), 1);
    assert.deepEqual((await calls(page, 'Drives')).at(-1), [true]);
    await page.evaluate(() => window.__fake.settle('Drives', [{ id: '1', name: 'Disk 1', size: 3e10, eligible: true, volumes: [] }, { id: '9', name: 'SD', size: 6e10, eligible: true, volumes: [] }]));
    await page.locator('.opt').nth(1).waitFor();
    assert.equal(await page.locator('.opt.sel').count(), 0);
  });

  it('escapes markup in drive, release and error texts', async () => {
    const evil = '<img src=x onerror="window.__pwned=1">&\'"';
    const d = DRIVE('1', { name: evil, bus: '<b>USB</b>', volumes: [{ label: evil, mount: 'E:\\', fs: 'FAT32', size: 1 }] });
    const page = await go(base({ Releases: [REL('<i>1</i>', '', 'e')], Download: { ...ISO, version: '<u>v</u>' }, Drives: [d], ConfirmErase: { $error: '<script>x</script> failed' } }));
    await page.locator('.rel-title').waitFor();
    assert.equal(await text(page, '.rel-title'), 'Wren Local <i>1</i>');
    await toDrives(page);
    await page.locator('.opt.sel').waitFor();
    assert.equal(await text(page, '.opts .opt-title'), evil);
    assert.equal(await text(page, '#iso-chip'), '<U>V</U>');
    await page.click('[data-do=next]');
    assert.equal(await text(page, 'h1'), `Erase “${evil}”?`);
    assert.equal(await text(page, '.ack .opt-title'), `I have copied everything I need from “${evil}”`);
    assert.match(await text(page, '.erase-note'), /^Everything on <img src=x onerror="window.__pwned=1">&'" \(30\.8 GB\) will be erased: E:\\ “<img/);
    await page.locator('.ack .opt').click();
    await page.click('[data-do=write]');
    await page.locator('.sel-text').waitFor();
    assert.equal(await text(page, '.sel-text'), '<script>x</script> failed');
    assert.equal(await page.locator('main img, main script, main i, main u, main b:not(.warnline b)').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  });

  it('erase form: acknowledgement gates the button; a "no" keeps the screen; the drive goes back as received', async () => {
    const stick = DRIVE('7', { wrenStick: true, volumes: [{ label: 'WRENBOOT', mount: 'F:\\', fs: 'FAT32', size: 1 }, { label: 'WREN', mount: '', fs: 'exFAT', size: 2 }] });
    const page = await go(base({ Drives: [stick], ConfirmErase: false, Prepare: { $pending: true } }));
    await toDrives(page);
    await page.locator('.opt.sel').waitFor();
    await page.click('[data-do=next]');
    assert.equal(await text(page, 'h1'), 'Update this Wren stick');
    assert.equal(await page.locator('.erase-note, .ack').count(), 0);
    await page.locator('.opt', { hasText: 'Erase and start fresh' }).click();
    assert.equal(await text(page, 'h1'), 'Erase “WRENBOOT” and “WREN”?');
    assert.equal(await text(page, '.erase-note'), 'Everything on Disk 7 (30.8 GB) will be erased: F:\\ “WRENBOOT”, “WREN”. This cannot be undone.');
    assert.equal(await page.locator('.ack input').isChecked(), false);
    assert.equal(await page.locator('[data-do=write]').isDisabled(), true);
    await page.locator('.ack .opt').click();
    assert.equal(await text(page, '[data-do=write]'), 'Erase and create the stick');
    await page.click('[data-do=write]');
    await page.waitForFunction(() => window.__fake.calls.some((c) => c.method === 'ConfirmErase'));
    assert.equal(await text(page, 'h1'), 'Erase “WRENBOOT” and “WREN”?');
    assert.equal(await page.locator('.ack input').isChecked(), true);
    assert.deepEqual(await calls(page, 'Prepare'), []);

    await page.evaluate(() => { window.__fake.cfg.ConfirmErase = true; });
    await page.click('[data-do=write]');
    await page.locator('#r-tracker li').first().waitFor();
    const [[sent, mode]] = await calls(page, 'Prepare');
    assert.deepEqual(sent, stick);
    assert.equal(mode, 'fresh');
    assert.deepEqual((await calls(page, 'ConfirmErase')).at(-1), [stick]);
  });

  it('a computer that cannot prepare sticks: the drives are listed, the reason stands above them, and writing stops with it', async () => {
    const why = 'preparing a stick needs the udisks2 service, which is not running on this computer: install and start udisks2 (package udisks2), or start Wren USB as root';
    const said = 'P' + why.slice(1);
    const page = await go(base({ Drives: [DRIVE('1'), DRIVE('2', { name: 'Other Disk' })], PrepareProblem: why }));
    await toDrives(page);
    await page.locator('#prep-problem').waitFor();
    assert.equal(await text(page, '#prep-problem'), said);
    assert.deepEqual((await page.locator('.opts .opt-title').allInnerTexts()), ['Disk 1', 'Other Disk']);
    // Above the list, so that it is read first.
    assert.equal(await page.evaluate(() => !!(document.getElementById('prep-problem').compareDocumentPosition(document.querySelector('.opts')) & Node.DOCUMENT_POSITION_FOLLOWING)), true);
    await page.locator('.opt', { hasText: 'Other Disk' }).click();
    await page.click('[data-do=next]');
    await page.locator('.ack .opt').click();
    await page.click('[data-do=write]');
    await page.locator('.sel-text').waitFor();
    assert.equal(await text(page, '.sel-text'), said);
    assert.deepEqual(await calls(page, 'ConfirmErase'), []);
    assert.deepEqual(await calls(page, 'Prepare'), []);

    // The service was started meanwhile: the note goes at the next look, and writing goes ahead.
    await page.evaluate(() => { window.__fake.cfg.PrepareProblem = null; window.__fake.cfg.ConfirmErase = true; window.__fake.cfg.Prepare = { $pending: true }; });
    await page.click('[data-do=again]');
    await page.locator('.opt', { hasText: 'Other Disk' }).click();
    assert.equal(await page.locator('#prep-problem').count(), 0);
    await page.click('[data-do=next]');
    await page.locator('.ack .opt').click();
    await page.click('[data-do=write]');
    await page.locator('#r-tracker li').first().waitFor();
    assert.equal((await calls(page, 'Prepare')).length, 1);
  });

  it('update mode asks no question; a confirmation error ends on the error screen', async () => {
    const stick = DRIVE('7', { wrenStick: true });
    const page = await go(base({ Drives: [stick], Prepare: { ejected: true, ejectError: '' }, ConfirmErase: { $error: 'dialog failed' } }));
    await toDrives(page);
    await page.locator('.opt.sel').waitFor();
    await page.click('[data-do=next]');
    await page.click('[data-do=write]');
    await page.locator('h1', { hasText: 'Your stick is ready' }).waitFor();
    assert.deepEqual(await calls(page, 'ConfirmErase'), []);
    assert.deepEqual((await calls(page, 'Prepare'))[0][1], 'update');

    const other = await go(base({ ConfirmErase: { $error: 'dialog failed' } }));
    await toDrives(other);
    await other.locator('.opt.sel').waitFor();
    await other.click('[data-do=next]');
    await other.locator('.ack .opt').click();
    await other.click('[data-do=write]');
    await other.locator('.sel-text').waitFor();
    assert.equal(await text(other, '.sel-text'), 'Dialog failed');
    assert.deepEqual(await calls(other, 'Prepare'), []);
  });

  it('running screen follows progress, and the log box follows only within 40 px of its end', async () => {
    const page = await go(base({ Drives: [DRIVE('7', { wrenStick: true })], Prepare: { $pending: true } }));
    await toDrives(page);
    await page.locator('.opt.sel').waitFor();
    await page.click('[data-do=next]');
    await page.click('[data-do=write]');
    await page.locator('#r-tracker li').first().waitFor();
    assert.equal(await text(page, '#r-hero'), '0%');
    assert.equal(await page.locator('#r-st').textContent(), 'Prepare the stick');
    await page.evaluate(() => window.__fake.emit('progress', { step: 2, fraction: 0.5, overall: 0.6789, detail: '/casper/<initrd>' }));
    assert.equal(await text(page, '#r-hero'), '67%');
    assert.equal(await page.locator('#r-st').textContent(), 'Verify the copy');
    assert.equal(await page.locator('#r-facts').textContent(), '/casper/<initrd>');
    assert.equal(await page.evaluate(() => document.getElementById('r-bar').style.getPropertyValue('--p')), '0.6789');
    assert.deepEqual(await page.$$eval('#r-tracker li', (ls) => ls.map((l) => l.className)), ['done', 'done', 'on', '', '']);
    await page.evaluate(() => window.__fake.emit('progress', { step: 9, fraction: -1, overall: 0.7, detail: '' }));
    assert.equal(await page.locator('#r-st').textContent(), 'Working');

    await page.click('#r-log summary');
    const box = page.locator('#r-logbox');
    await page.evaluate(() => { for (let i = 0; i < 60; i++) window.__fake.emit('log', 'line ' + i); });
    const atEnd = () => box.evaluate((b) => b.scrollHeight - b.scrollTop - b.clientHeight);
    assert.ok(await atEnd() <= 1, 'follows while at the end');
    await box.evaluate((b) => { b.scrollTop = b.scrollHeight - b.clientHeight - 30; });
    await page.evaluate(() => window.__fake.emit('log', 'within 40 px'));
    assert.ok(await atEnd() <= 1, 'follows from 30 px above the end');
    await box.evaluate((b) => { b.scrollTop = b.scrollHeight - b.clientHeight - 100; });
    const top = await box.evaluate((b) => b.scrollTop);
    await page.evaluate(() => window.__fake.emit('log', 'scrolled up'));
    assert.equal(await box.evaluate((b) => b.scrollTop), top);
    assert.match(await box.textContent(), /within 40 px\nscrolled up$/);

    await page.evaluate(() => window.__fake.settle('Prepare', 'writing the boot code: access denied', true));
    await page.locator('.sel-text').waitFor();
    assert.match(await page.locator('#r-logbox').textContent(), /scrolled up\nError: Writing the boot code: access denied$/);
    assert.notEqual(await page.locator('#r-log').getAttribute('open'), null);
  });

  it('done screen: eject error text, or the default words when it is empty; UEFI note when ejected', async () => {
    const page = await go(base({ Drives: [DRIVE('7', { wrenStick: true })], Download: { ...ISO, bios: false }, Prepare: { ejected: false, ejectError: '' } }));
    await toDrives(page);
    await page.locator('.opt.sel').waitFor();
    await page.click('[data-do=next]');
    await page.click('[data-do=write]');
    await page.locator('.eject-note').waitFor();
    assert.match(await text(page, '.eject-note'), /but the stick could not be ejected automatically\. Close/);
    await page.click('[data-do=again]');
    await page.evaluate(() => { window.__fake.cfg.Prepare = { ejected: true, ejectError: '' }; });
    await page.locator('.opt.sel').waitFor();
    await page.click('[data-do=next]');
    await page.click('[data-do=write]');
    await page.locator('.solo > p.muted').waitFor();
    assert.equal(await text(page, '.solo > p.muted'), 'It has been ejected; you can unplug it now. It starts on UEFI computers; this ISO has no legacy BIOS boot code.');
    // The guide that cannot be opened says why, under its button.
    await page.evaluate(() => { window.__fake.cfg.OpenGuide = { $error: 'the browser can only be started through Windows Explorer' }; });
    await page.click('[data-do=guide]');
    await page.locator('.guide-error').waitFor();
    assert.equal(await text(page, '.guide-error'), 'The browser can only be started through Windows Explorer');
    assert.deepEqual(await calls(page, 'OpenGuide'), [[]]);
  });

  it('appearance reaches the title bar through the runtime', async () => {
    const page = await go(base());
    await page.locator('.rel-latest').waitFor();
    await page.click('[data-v=dark]');
    await page.click('[data-v=system]');
    assert.deepEqual(await page.evaluate(() => window.__fake.themes), ['system', 'dark', 'system']);
  });

  it('without a bridge: the error screen after about ten seconds, a line in the error log, Start over stays loading', async () => {
    const context = await browser.newContext();
    const page = await context.newPage();
    // The clock stands still until the test moves it, so a slow machine's
    // own seconds cannot push the page past its ten-second wait.
    await page.clock.install({ time: 0 });
    await page.clock.pauseAt(1000);
    await page.addInitScript(() => { window.__logged = []; window.wren = { runtime: { on() {}, logError(t) { window.__logged.push(t); }, setTheme() {} } }; });
    await page.goto(server.url);
    await page.clock.runFor(9000);
    assert.equal(await page.locator('.sel-text').count(), 0);
    await page.clock.runFor(1500);
    await page.locator('.sel-text').waitFor();
    const msg = await text(page, '.sel-text');
    assert.match(msg, /^The app could not connect to its backend \(bridge methods: none; runtime: yes; message handlers: no; page: http:\/\/127\.0\.0\.1:\d+\/\); please restart Wren USB$/);
    const logged = await page.evaluate(() => window.__logged);
    assert.equal(logged.length, 1);
    assert.match(logged[0], /^Wren USB: backend not found: bridge methods: none; runtime: yes/);
    await page.click('[data-do=again]');
    assert.equal(await text(page, 'h1'), 'Get the installer');
    assert.equal(await page.locator('.skel').count(), 1);
    await context.close();
  });
  // Loaded again while a preparation runs (the page's process had ended):
  // the run screen from Running, its lines read back rather than taken
  // twice from the events, then the outcome that Running reports.
  it('a page loaded during a preparation shows its run screen again and then its outcome', async () => {
    const log = ['Erasing Disk 1', 'Boot partition: E:\\, data partition: F:\\'];
    const progress = { step: 1, fraction: 0.5, overall: 0.3, detail: 'live/vmlinuz' };
    const page = await go(base({ Running: { running: true, mode: 'fresh', progress, log } }));
    await page.locator('#r-tracker li').first().waitFor();
    assert.equal(await page.locator('.run .eyebrow').textContent(), 'Creating the Wren stick');
    assert.equal(await text(page, '#r-hero'), '30%');
    assert.equal(await text(page, '#r-facts'), 'live/vmlinuz');
    assert.equal(await page.locator('#r-tracker li.done').count(), 1);
    assert.equal(await page.locator('#r-logbox').textContent(), log.join('\n'));
    // Events still move the progress; lines come from Running alone.
    await page.evaluate(() => {
      window.__fake.emit('progress', { step: 2, fraction: 0.1, overall: 0.62, detail: 'live/initrd.img' });
      window.__fake.emit('log', 'Copied 8 files (3.9 GB)');
    });
    assert.equal(await text(page, '#r-hero'), '62%');
    await page.evaluate((j) => { window.__fake.cfg.Running = j; },
      { running: true, mode: 'fresh', progress, log: [...log, 'Copied 8 files (3.9 GB)'] });
    await page.waitForFunction(() => /Copied 8 files/.test(document.getElementById('r-logbox').textContent), null, { timeout: 5000 });
    assert.equal(await page.locator('#r-logbox').textContent(), [...log, 'Copied 8 files (3.9 GB)'].join('\n'));
    await page.evaluate((j) => { window.__fake.cfg.Running = j; },
      { running: false, mode: 'fresh', progress, log: [...log, 'Copied 8 files (3.9 GB)'], error: 'verifying the copy: mismatch' });
    await page.locator('h1', { hasText: "That didn't work" }).waitFor({ timeout: 10000 });
    assert.equal(await text(page, '.sel-text'), 'Verifying the copy: mismatch');
    assert.equal(await page.locator('#r-logbox').textContent(),
      [...log, 'Copied 8 files (3.9 GB)', 'Error: Verifying the copy: mismatch'].join('\n'));
    assert.deepEqual(await calls(page, 'Prepare'), []);
    assert.deepEqual(page.errors, []);
  });

  it('a preparation that ended well while the page was away is not shown again; one that runs ends on the done screen', async () => {
    const ended = await go(base({ Running: { running: false, mode: 'update', progress: null, log: ['x'], result: { ejected: true, ejectError: '' } } }));
    await ended.locator('.rel-latest').waitFor();
    assert.equal(await ended.locator('.run').count(), 0);

    const page = await go(base({ Running: { running: true, mode: 'update', progress: null, log: [] } }));
    await page.locator('#r-tracker li').first().waitFor();
    assert.equal(await page.locator('.run .eyebrow').textContent(), 'Updating the Wren stick');
    assert.equal(await text(page, '#r-hero'), '0%');
    await page.evaluate(() => {
      window.__fake.cfg.Running = { running: false, mode: 'update', progress: null, log: ['Ejected'], result: { ejected: false, ejectError: 'in use' } };
    });
    await page.locator('h1', { hasText: 'Your stick is ready' }).waitFor({ timeout: 10000 });
    assert.match(await text(page, '.solo'), /Everything is written and checked, but in use\./);
  });
});
