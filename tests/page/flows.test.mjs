// Flows through the design preview (?mock): its made-up backend, banner and
// fragments, driven in headless Chromium.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launch, open, missing, text } from './harness.mjs';

const why = missing();
if (why) console.log('SKIP: ' + why);

describe('design preview flows', { skip: why || false }, () => {
  let server, browser;
  before(async () => { server = await startServer(); browser = await launch(); });
  after(async () => { await browser?.close(); await server?.close(); });
  const go = (q, opts = {}) => open(browser, server.url + q, opts);

  it('walks from download to a finished update, with banner, chip, steps and log', async () => {
    const page = await go('?mock');
    assert.equal(await text(page, '.dev'), 'DESIGN PREVIEW · FAKE DRIVES · NOTHING IS WRITTEN');
    await page.locator('.rel-latest').waitFor();
    assert.equal(await page.locator('#iso-chip').isHidden(), true);
    assert.equal(await page.locator('.wizard li.on').innerText(), '1\nInstaller');
    assert.match(await text(page, '.rel-latest .rel-sub'), /^3\.9 GB · .+ · downloads\.wrenlocal\.com · checked with SHA256 [0-9a-f]{8}$/);
    assert.equal(await text(page, '.foot'), 'Wren USB usb-v1.1');

    await page.click('[data-do=download]');
    await page.locator('.rel-prog .facts b', { hasText: 'Downloading' }).waitFor();
    assert.deepEqual(await page.locator('.actions button').allInnerTexts(), ['Cancel']);
    await page.waitForFunction(() => /MB\/s/.test(document.querySelector('.rel-prog .facts')?.textContent || ''), null, { timeout: 5000 });
    assert.match(await text(page, '.rel-prog .facts'), /^Downloading · \d+(\.\d)? (GB|MB) of 3\.9 GB · \d+ MB\/s( · about \d+ (s|min) left)?$/);

    await page.locator('h1', { hasText: 'Choose the USB stick' }).waitFor({ timeout: 15000 });
    assert.equal(await text(page, '#iso-chip'), '2.4.1');
    assert.equal(await page.locator('#iso-chip .m-ok').count(), 1);
    await page.locator('.opt input[name=drive]').first().waitFor();
    // Two eligible drives: none is chosen for the user.
    assert.equal(await page.locator('.opt.sel').count(), 0);
    assert.equal(await page.locator('[data-do=next]').isDisabled(), true);
    const rows = await page.locator('.opts .opt').allInnerTexts();
    assert.deepEqual(rows.map((r) => r.split('\n')), [
      ['USB Flash Disk', '30.8 GB · USB · E:\\ PHOTOS'],
      ['Mass Storage Device', '62.0 GB · USB · F:\\ WRENBOOT, G:\\ WREN', 'WREN STICK'],
      ['Mini Drive', 'Too small: at least 16 GB is needed (this drive has 8.0 GB)', '8.0 GB · USB · H:\\', "CAN'T USE"],
    ]);

    await page.locator('.opt', { hasText: 'Mass Storage Device' }).click();
    await page.click('[data-do=next]');
    assert.equal(await text(page, 'h1'), 'Update this Wren stick');
    assert.equal(await text(page, '.lb'), 'WRENBOOT\n4.3 GB · installer · replaced');
    assert.equal(await text(page, '.ld'), 'WREN\n57.7 GB · backups, logs, certificates · kept');
    await page.click('[data-do=write]');
    await page.locator('#r-tracker li').first().waitFor();
    assert.equal(await page.locator('.run .eyebrow').textContent(), 'Updating the Wren stick');
    assert.deepEqual(await page.locator('#r-tracker li').allInnerTexts(),
      ['Prepare the stick', 'Copy the installer', 'Verify the copy', 'Make it bootable', 'Finish']);
    await page.waitForFunction(() => document.querySelectorAll('#r-tracker li.done').length >= 1, null, { timeout: 5000 });
    assert.match(await text(page, '#r-hero'), /^\d+%$/);

    await page.locator('h1', { hasText: 'Your stick is ready' }).waitFor({ timeout: 15000 });
    assert.equal(await text(page, '.solo > p.muted'), 'It has been ejected; you can unplug it now.');
    assert.equal(await page.locator('.done-list li').count(), 4);
    await page.click('#r-log summary');
    // The preview's log is the pipeline's own, in its order, with the installer's real paths.
    assert.match(await text(page, '#r-logbox'), new RegExp('^Removing the old installer from F:\\\\ \\(WREN is kept\\)\n' +
      'Boot partition: F:\\\\, data partition: G:\\\\\nCopied 8 files \\(3\\.9 GB\\)\nAll files verified\n' +
      'Legacy BIOS boot code installed\nEjecting USBSTOR\\\\\\S+\nEjected; safe to unplug$'));

    await page.click('[data-do=again]');
    assert.equal(await text(page, 'h1'), 'Choose the USB stick');
    assert.deepEqual(page.errors, []);
  });

  it('cancelling a download removes the progress and shows no error', async () => {
    const page = await go('?mock');
    await page.locator('.rel-latest').waitFor();
    await page.click('[data-do=download]');
    await page.locator('[data-do=cancel]').click();
    await page.locator('[data-do=download]').waitFor();
    assert.equal(await page.locator('.rel-prog').count(), 0);
    assert.equal(await page.locator('.err').count(), 0);
    assert.equal(await text(page, 'h1'), 'Get the installer');
  });

  it('closing the file dialog returns to the first screen unchanged', async () => {
    const page = await go('?mock', { dialogs: [false] });
    await page.locator('.rel-latest').waitFor();
    await page.click('[data-do=choose]');
    await page.locator('[data-do=download]').waitFor();
    assert.equal(await page.locator('.rel-prog').count(), 0);
    assert.equal(await page.locator('.err').count(), 0);
    assert.equal(await page.locator('#iso-chip').isHidden(), true);
  });

  it('a chosen file that is not a published release shows the warning chip and the UEFI note', async () => {
    const page = await go('?mock', { dialogs: [true] });
    await page.locator('.rel-latest').waitFor();
    await page.click('[data-do=choose]');
    await page.locator('.facts b', { hasText: 'Checking the file' }).waitFor();
    await page.locator('h1', { hasText: 'Choose the USB stick' }).waitFor({ timeout: 15000 });
    assert.equal(await page.locator('#iso-chip .m-warn').count(), 1);
    await page.locator('.opt', { hasText: 'USB Flash Disk' }).click();
    await page.click('[data-do=next]');
    assert.equal(await text(page, '.flow-body > p.muted'),
      'USB Flash Disk · 30.8 GB · USB\nInstaller: 2.5.0-rc1 (not the published release) · UEFI only (this ISO has no legacy BIOS boot code)');
  });

  it('a failed preparation ends on the error screen with its log, and Start over returns to the drives', async () => {
    const page = await go('?mock&screen=drives#fail', { dialogs: [true] });
    assert.equal(await page.locator('.dev').count(), 0);
    await page.locator('[data-do=next]:enabled').waitFor();
    assert.equal(await page.locator('.opt.sel .opt-title').innerText(), 'USB Flash Disk');
    await page.click('[data-do=next]');
    assert.equal(await text(page, 'h1'), 'Erase “PHOTOS”?');
    await page.locator('.opt', { hasText: 'I have copied' }).click();
    await page.click('[data-do=write]');
    await page.locator('h1', { hasText: "That didn't work" }).waitFor({ timeout: 15000 });
    assert.equal(await text(page, '.sel-text'), 'Writing live/filesystem.squashfs to the stick: The device is not ready.');
    assert.match(await page.locator('#r-logbox').textContent(),
      /^Erasing USB Flash Disk \(30\.8 GB, \\\\\.\\PhysicalDrive3\) and creating WRENBOOT \+ WREN\ndiskpart: .+\nBoot partition: E:\\, data partition: F:\\\nError: Writing live\/filesystem\.squashfs to the stick: The device is not ready\.$/);
    await page.click('[data-do=again]');
    assert.equal(await text(page, 'h1'), 'Choose the USB stick');
  });

  it('a stick that was not ejected gets the eject warning with the reason', async () => {
    const page = await go('?mock&screen=drives#noeject');
    await page.locator('.opt', { hasText: 'Mass Storage Device' }).click();
    await page.click('[data-do=next]');
    await page.click('[data-do=write]');
    await page.locator('h1', { hasText: 'Your stick is ready' }).waitFor({ timeout: 15000 });
    assert.equal(await text(page, '.eject-note'),
      'Eject it before unplugging. Everything is written and checked, but the stick is still in use by another program. Close any windows showing the stick, then use “Eject” in File Explorer (or Finder).');
  });

  it('fragments: one release, ARM note, no drives', async () => {
    const one = await go('?mock#one,arm');
    await one.locator('.rel').waitFor();
    assert.equal(await one.locator('.panel .rel').count(), 1);
    assert.equal(await one.locator('input[name=release], .pill, .older').count(), 0);
    assert.equal(await text(one, '.arm-note'),
      "This computer has an ARM processor, so it can't start the installer. It can make the stick; start the installer on a laptop with an Intel or AMD processor.");

    const empty = await go('?mock&screen=drives#empty');
    await empty.locator('.waiting').waitFor();
    assert.equal(await empty.locator('.detect-word').textContent(), 'Waiting for a USB stick');
    assert.equal(await text(empty, '.detect-sub'), 'Plug in a USB stick of 16 GB or more. Not listed? Try “Show all drives”.');
    await empty.click('[data-do=showall]');
    await empty.locator('.waiting').waitFor();
    assert.equal(await text(empty, '.detect-sub'), 'Plug in a USB stick of 16 GB or more.');
  });

  it('the appearance choice survives a reload; "system" removes data-look', async () => {
    const page = await go('?mock');
    await page.click('[data-v=light]');
    assert.equal(await page.getAttribute('html', 'data-look'), 'light');
    await page.reload();
    assert.equal(await page.getAttribute('html', 'data-look'), 'light');
    assert.equal(await page.getAttribute('[data-v=light]', 'aria-checked'), 'true');
    assert.equal(await page.getAttribute('[data-v=system]', 'aria-checked'), 'false');
    await page.click('[data-v=system]');
    assert.equal(await page.getAttribute('html', 'data-look'), null);
    await page.reload();
    assert.equal(await page.getAttribute('html', 'data-look'), null);
    assert.equal(await page.evaluate(() => localStorage.getItem('look')), 'system');
  });
  it('a page loaded while the preview prepares a stick shows the run and its earlier lines, then the outcome', async () => {
    const page = await go('?mock#resume');
    await page.locator('#r-tracker li').first().waitFor();
    assert.equal(await page.locator('.run .eyebrow').textContent(), 'Updating the Wren stick');
    // The first line was logged before the page could listen for it: it
    // comes from Running (at once, or at its next poll on a slow machine).
    await page.waitForFunction(() => document.querySelector('#r-logbox').textContent !== '', null, { timeout: 5000 });
    assert.match(await page.locator('#r-logbox').textContent(), /^Removing the old installer from F:\\ \(WREN is kept\)/);
    await page.locator('h1', { hasText: 'Your stick is ready' }).waitFor({ timeout: 20000 });
    const lines = (await page.locator('#r-logbox').textContent()).split('\n');
    assert.equal(new Set(lines).size, lines.length, lines.join('|'));
    assert.equal(lines.at(-1), 'Ejected; safe to unplug');
  });
});
