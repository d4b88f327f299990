// Screenshots of every screen of the design preview, in both looks and at
// the default, 900 px and 560 px widths, plus one contact sheet per look and
// width for looking at them together.
//   node shots.mjs [outdir]      (default /tmp/page-shots)
import { mkdir, readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { startServer, launch, open, missing } from './harness.mjs';

const out = process.argv[2] || '/tmp/page-shots';
const why = missing();
if (why) { console.log('skip: ' + why); process.exit(0); }
await mkdir(out, { recursive: true });

const server = await startServer();
const browser = await launch();
const widths = [{ w: 1200, h: 860 }, { w: 900, h: 800 }, { w: 560, h: 900 }];
const looks = ['dark', 'light'];

async function walk(page, name, shots) {
  const shot = async (label) => {
    await page.waitForTimeout(260);
    const file = join(out, `${name}-${label}.png`);
    await page.screenshot({ path: file });
    shots.push({ label, file });
  };
  return shot;
}

const all = {};
for (const look of looks) {
  for (const { w, h } of widths) {
    const key = `${look}-${w}`;
    const shots = (all[key] = []);
    const go = async (q, dialogs) => open(browser, server.url + q, { viewport: { width: w, height: h }, colorScheme: look, dialogs });
    const name = (s) => `${key}-${s}`;

    // The main walk: release, older pick, download, drives, confirm, run, done.
    let p = await go('?mock', [true]);
    let shot = await walk(p, key, shots);
    await p.locator('.rel-latest').waitFor();
    await shot('01-release');
    await p.locator('.older summary').click();
    await p.locator('input[name=release][value="1"]').check({ force: true });
    await shot('02-release-older');
    await p.locator('.rel-latest').click();
    await p.locator('[data-do=download]').click();
    await p.waitForTimeout(1500);
    await shot('03-downloading');
    await p.locator('.opt input[name=drive]').first().waitFor({ timeout: 20000 });
    await shot('04-drives');
    await p.locator('.opt', { hasText: 'USB Flash Disk' }).click();
    await p.locator('[data-do=next]').click();
    await shot('05-confirm-erase');
    await p.locator('.opt', { hasText: 'I have copied' }).click();
    await shot('06-confirm-ack');
    await p.locator('[data-do=back]').click();
    await p.locator('.opt', { hasText: 'Mass Storage Device' }).click();
    await p.locator('[data-do=next]').click();
    await shot('07-confirm-update');
    await p.locator('[data-do=write]').click();
    await p.waitForTimeout(1900);
    await p.locator('#r-log summary').click();
    await shot('08-run');
    await p.locator('h1', { hasText: 'Your stick is ready' }).waitFor({ timeout: 20000 });
    await shot('09-done');
    await p.context().close();

    // Failure on the second step.
    p = await go('?mock&screen=drives#fail', [true]);
    shot = await walk(p, key, shots);
    await p.locator('[data-do=next]:enabled').waitFor();
    await p.locator('[data-do=next]').click();
    await p.locator('.opt', { hasText: 'I have copied' }).click();
    await p.locator('[data-do=write]').click();
    await p.locator('h1', { hasText: 'That didn' }).waitFor({ timeout: 20000 });
    await p.locator('#r-log summary').click();
    await shot('10-error');
    await p.context().close();

    // Not ejected.
    p = await go('?mock&screen=drives#noeject', [true]);
    shot = await walk(p, key, shots);
    await p.locator('.opt', { hasText: 'Mass Storage Device' }).click();
    await p.locator('[data-do=next]').click();
    await p.locator('[data-do=write]').click();
    await p.locator('h1', { hasText: 'Your stick is ready' }).waitFor({ timeout: 20000 });
    await shot('11-done-noeject');
    await p.context().close();

    for (const [q, label] of [['?mock#one,arm', '12-release-one-arm'], ['?mock#offline', '13-release-offline'],
      ['?mock&screen=drives#empty', '14-drives-empty']]) {
      p = await go(q);
      shot = await walk(p, key, shots);
      await p.waitForTimeout(900);
      await shot(label);
      await p.context().close();
    }
    console.log(`${key}: ${shots.length} shots`);
  }
}

// Contact sheets: the shots of one look and width side by side.
for (const [key, shots] of Object.entries(all)) {
  const imgs = await Promise.all(shots.map(async (s) => ({ label: s.label, src: 'data:image/png;base64,' + (await readFile(s.file)).toString('base64') })));
  const page = await browser.newPage({ viewport: { width: 2400, height: 1000 } });
  await page.setContent(`<body style="margin:0;background:#333;font:14px sans-serif;color:#fff;display:grid;grid-template-columns:repeat(5,1fr);gap:6px;padding:6px">` +
    imgs.map((i) => `<figure style="margin:0"><figcaption>${i.label}</figcaption><img src="${i.src}" style="width:100%;display:block"></figure>`).join('') + '</body>');
  await page.screenshot({ path: join(out, `sheet-${key}.png`), fullPage: true });
  await page.close();
}

await browser.close();
await server.close();
console.log('written to ' + out);
