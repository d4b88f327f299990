// Cost of one "progress" event on the running screen, in the design preview.
// Sends 1,000 progress events (steps advancing, details changing on every
// event) and checks that none of them redrew the screen: the view element is
// never replaced and each tracker row is rewritten only when the step changes.
// Prints the average per event, once for the page's script alone and once
// including the style and layout work that each event causes.
//   node bench/page/update_run.mjs        (needs tests/page/node_modules and chromium)
import { startServer, launch, open, missing } from '../../tests/page/harness.mjs';

const why = missing();
if (why) { console.log('skip: ' + why); process.exit(0); }

const N = 1000;
const server = await startServer();
const browser = await launch();
const page = await open(browser, server.url + '?mock&screen=drives', { viewport: { width: 1200, height: 860 } });
await page.locator('.opt', { hasText: 'Mass Storage Device' }).click();
await page.click('[data-do=next]');
await page.click('[data-do=write]'); // update mode: no confirmation box
await page.locator('#r-tracker li').nth(4).waitFor();

const result = await page.evaluate((N) => {
  const emit = window.__wrenPreview.emit;
  const main = document.getElementById('main');
  const tracker = document.getElementById('r-tracker');
  const counts = { views: 0, tracker: 0 };
  const mo1 = new MutationObserver((ms) => { counts.views += ms.filter((m) => m.type === 'childList').length; });
  const mo2 = new MutationObserver((ms) => { counts.tracker += ms.filter((m) => m.type === 'childList').length; });
  mo1.observe(main, { childList: true });
  mo2.observe(tracker, { childList: true });
  const event = (i) => ({ step: Math.floor((i / N) * 5), fraction: (i % 200) / 200, overall: i / N, detail: '/casper/file-' + i });
  const view = main.firstElementChild;

  // Script time only.
  let t = performance.now();
  for (let i = 0; i < N; i++) emit('progress', event(i));
  const scriptMs = (performance.now() - t) / N;
  const trackerAfterFirst = tracker.innerHTML;

  // Script plus the style and layout each event forces.
  const hero = document.getElementById('r-hero');
  t = performance.now();
  for (let i = 0; i < N; i++) {
    emit('progress', event(i));
    hero.getBoundingClientRect();
  }
  const layoutMs = (performance.now() - t) / N;
  return new Promise((resolve) => setTimeout(() => {
    mo1.disconnect();
    mo2.disconnect();
    resolve({ scriptMs, layoutMs, counts, sameView: main.firstElementChild === view, trackerFilled: trackerAfterFirst.length > 0 });
  }, 0));
}, N);

await browser.close();
await server.close();

// The mock's own preparation also sends a few events meanwhile; they change
// the step at most a handful of times, so the tracker budget stays small.
const ok = result.sameView && result.counts.views === 0 && result.counts.tracker <= 2 * 5 + 10;
console.log(`updateRun: ${N} progress events x2`);
console.log(`  full re-renders: ${result.counts.views} (view element kept: ${result.sameView})`);
console.log(`  tracker rewrites: ${result.counts.tracker} (steps change 5 times per pass)`);
console.log(`  average per event, script only:        ${result.scriptMs.toFixed(4)} ms`);
console.log(`  average per event, with style+layout:  ${result.layoutMs.toFixed(4)} ms`);
if (!ok) {
  console.error('FAIL: progress events redrew more than the changed elements');
  process.exit(1);
}
