// Wren USB page: draws the wizard from one state record and talks to the
// controller only through the bridge adapter below. Everything stays inside
// this function scope so nothing here can replace what the window shell puts
// on the global object.
(function () {
  'use strict';

  // ---------------------------------------------------------------------------
  // Bridge adapter — the one place that names the shell's objects.
  //
  // The window shell injects, before the page's scripts run:
  //   window.wren.app      the controller. Each of its methods is called as
  //                          wren.app.Info()            wren.app.Steps()
  //                          wren.app.OpenGuide()       wren.app.Cancel()
  //                          wren.app.Release()         wren.app.Releases()
  //                          wren.app.Download(version) wren.app.ChooseISO()
  //                          wren.app.Drives(showAll)   wren.app.ConfirmErase(drive)
  //                          wren.app.Prepare(drive, mode)
  //                        and, beside them, wren.app.Running(): the
  //                        preparation as it stands (null when none has run;
  //                        else running, mode, progress, log and, once ended,
  //                        result or error), so that a page loaded again while
  //                        one runs shows it again,
  //                        and wren.app.PrepareProblem(): why no stick can be
  //                        prepared on this computer (a text), or null,
  //                        with plain JSON values as arguments, and returns a
  //                        Promise that resolves with the JSON result (null when
  //                        the method has none) or rejects with the error's
  //                        text as a plain string.
  //   window.wren.runtime  the shell's page-side facilities:
  //                          on(event, fn)    calls fn(payload) for every event
  //                                           "bytes", "progress" or "log"
  //                          logError(text)   writes one line to the error log
  //                          setTheme(theme)  title bar: "light", "dark" or "system"
  //
  // The design preview (?mock in an ordinary browser) supplies the same two
  // objects from mockApi() instead.
  // ---------------------------------------------------------------------------
  let app = null;
  let runtime = null;
  let connectFailure = '';

  const qs = (() => { try { return new URLSearchParams(location.search); } catch (e) { return new URLSearchParams(''); } })();
  const shellPresent = () => !!(window.wren && (window.wren.app || window.wren.runtime));
  // Never a preview inside the program: the shell's objects exist there.
  const PREVIEW = qs.has('mock') && !shellPresent();

  function bridgeReady() {
    const w = window.wren;
    return !!(w && w.app && typeof w.app.Info === 'function' && w.runtime && typeof w.runtime.on === 'function');
  }

  function call(method, ...args) {
    return new Promise((resolve, reject) => {
      if (!app || typeof app[method] !== 'function') {
        reject(connectFailure || ('the app has no method ' + method));
        return;
      }
      Promise.resolve(app[method](...args)).then(resolve, reject);
    });
  }

  function subscribe(event, fn) {
    runtime.on(event, fn);
  }

  function logError(text) {
    try {
      const r = window.wren && window.wren.runtime;
      const p = r && r.logError(text);
      if (p && p.catch) p.catch(() => {});
    } catch (e) { /* the log is best effort */ }
  }

  function setTheme(v) {
    if (PREVIEW || !runtime) return;
    try {
      const p = runtime.setTheme(v);
      if (p && p.catch) p.catch(() => {});
    } catch (e) { /* a shell without title-bar themes */ }
  }

  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

  async function connect() {
    if (PREVIEW) {
      const m = mockApi();
      app = m.app;
      runtime = m.runtime;
      return;
    }
    // Up to 200 checks, 50 ms apart: about ten seconds.
    for (let i = 1; i < 200 && !bridgeReady(); i++) await sleep(50);
    if (!bridgeReady()) {
      const w = window.wren;
      let names = 'none';
      try { if (w && w.app) names = Object.keys(w.app).join(',') || 'none'; } catch (e) { /* keep none */ }
      const handlers = !!(window.webkit && window.webkit.messageHandlers);
      const diag = 'bridge methods: ' + names +
        '; runtime: ' + (w && w.runtime ? 'yes' : 'no') +
        '; message handlers: ' + (handlers ? 'yes' : 'no') +
        '; page: ' + location.href;
      logError('Wren USB: backend not found: ' + diag);
      connectFailure = 'the app could not connect to its backend (' + diag + '); please restart Wren USB';
      throw new Error(connectFailure);
    }
    app = window.wren.app;
    runtime = window.wren.runtime;
  }

  // ---------------------------------------------------------------------------
  // Fixed data
  // ---------------------------------------------------------------------------
  const HOST = 'downloads.wrenlocal.com';
  const GUIDE_URL = 'https://' + HOST + '/setup';
  const WIZARD = ['Installer', 'USB stick', 'Confirm', 'Write'];
  const BOOT_BYTES = 4300000000;

  const mk = (cls, inner) => '<svg class="mark ' + cls + '" viewBox="0 0 24 24" aria-hidden="true">' + inner + '</svg>';
  const MARK = {
    wait: mk('m-wait', '<circle cx="12" cy="12" r="9" stroke-dasharray="3.3 3.1"/>'),
    ok: mk('m-ok', '<circle cx="12" cy="12" r="9"/><path d="M8 12.3l2.8 2.8 5.4-5.6"/>'),
    done: mk('m-ok solid', '<circle class="disc" cx="12" cy="12" r="10"/><path d="M7.6 12.3l3.1 3.1 5.8-6"/>'),
    run: mk('m-run', '<circle class="faint" cx="12" cy="12" r="9"/><path class="spin" d="M12 3a9 9 0 0 1 9 9"/>'),
    warn: mk('m-warn', '<path d="M12 3.6 21.4 20H2.6z"/><path d="M12 10v4.3"/><circle class="dot" cx="12" cy="17.2" r=".5"/>'),
  };
  const CHECK = '<svg class="check" viewBox="0 0 24 24" aria-hidden="true"><path d="M5.5 12.5l4.2 4.2 8.8-8.9"/></svg>';
  const CHEV = '<svg class="chev" viewBox="0 0 24 24" aria-hidden="true"><path d="M9 5.5l6.5 6.5L9 18.5"/></svg>';
  const icon = (name) => '<svg class="ic" aria-hidden="true"><use href="#' + name + '"/></svg>';

  // ---------------------------------------------------------------------------
  // State
  // ---------------------------------------------------------------------------
  const ui = {
    view: 'release',
    info: { guideUrl: GUIDE_URL },
    release: null,
    releaseErr: '',
    releaseLoading: true,
    releases: [],
    pick: 0,
    olderOpen: false,
    iso: null,
    isoErr: '',
    bytes: null,
    drives: null,
    drivesErr: '',
    drivesSlow: false,
    prepareProblem: '',
    showAll: false,
    sel: '',
    mode: 'fresh',
    ack: false,
    steps: [],
    progress: null,
    log: [],
    logOpen: false,
    error: '',
    result: { ejected: false, ejectError: '' },
  };

  // ---------------------------------------------------------------------------
  // Text helpers
  // ---------------------------------------------------------------------------
  const ESC = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
  const esc = (v) => (v == null ? '' : String(v).replace(/[&<>"']/g, (c) => ESC[c]));

  function errText(e) {
    let t = '';
    if (e && typeof e === 'object' && e.message) t = String(e.message);
    else if (e != null && e !== '') t = String(e);
    if (!t) t = 'Unknown error';
    return t.charAt(0).toUpperCase() + t.slice(1);
  }

  const num = (n) => Number(n) || 0;
  const gb = (n) => (num(n) / 1e9).toFixed(1) + ' GB';
  const mb = (n) => Math.round(num(n) / 1e6) + ' MB';
  const size = (n) => (num(n) >= 1e9 ? gb(n) : mb(n));
  const fmtLeft = (s) => (s < 60 ? Math.round(s) + ' s' : Math.round(s / 60) + ' min');

  // A release date is a calendar day: show it at local noon so that no time
  // zone moves it to the day before or after.
  function fmtDate(d) {
    if (!d) return '';
    const m = /^(\d{4})-(\d{1,2})-(\d{1,2})$/.exec(String(d).trim());
    if (!m) return String(d);
    const t = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), 12, 0, 0);
    if (isNaN(t.getTime())) return String(d);
    return t.toLocaleDateString(undefined, { day: 'numeric', month: 'short', year: 'numeric' });
  }

  const vols = (d) => (d && Array.isArray(d.volumes) ? d.volumes.filter((v) => v && (v.label || v.mount)) : []);

  function stickName(d) {
    const labels = (d && Array.isArray(d.volumes) ? d.volumes : [])
      .filter((v) => v && v.label)
      .map((v) => '\u201c' + v.label + '\u201d');
    return labels.length ? labels.join(' and ') : (d && d.name) || '';
  }

  const $ = (sel) => document.querySelector(sel);

  // ---------------------------------------------------------------------------
  // Pieces of markup
  // ---------------------------------------------------------------------------
  function wizard(cur) {
    return '<ol class="wizard" aria-label="Steps">' + WIZARD.map((name, i) => {
      const cls = i < cur ? 'done' : i === cur ? 'on' : '';
      return '<li' + (cls ? ' class="' + cls + '"' : '') + (i === cur ? ' aria-current="step"' : '') + '>' +
        '<span class="n">' + (i < cur ? CHECK : String(i + 1)) + '</span><span class="lbl">' + name + '</span></li>';
    }).join('') + '</ol>';
  }

  const flow = (cur, body) => '<div class="flow">' + wizard(cur) + '<div class="flow-body">' + body + '</div></div>';

  // One option row. title, subs and side are markup that the caller escaped.
  function opt(o) {
    const type = o.type || 'radio';
    const cls = 'opt' + (o.checked ? ' sel' : '') + (o.disabled ? ' off' : '') + (o.cls ? ' ' + o.cls : '');
    const lead = o.lead != null ? o.lead : '<span class="box' + (type === 'radio' ? ' round' : '') + '">' + CHECK + '</span>';
    const subs = (o.subs || []).filter(Boolean).map((s) => '<span class="opt-sub">' + s + '</span>').join('');
    return '<label class="' + cls + '"><input type="' + type + '" name="' + o.name + '" value="' + esc(o.value) + '"' +
      (o.checked ? ' checked' : '') + (o.disabled ? ' disabled' : '') + '>' + lead +
      '<span class="opt-main"><span class="opt-title">' + o.title + '</span>' + subs + '</span>' +
      (o.side ? '<span class="opt-side">' + o.side + '</span>' : '') + '</label>';
  }

  const warnline = (inner, cls) => '<div class="warnline' + (cls ? ' ' + cls : '') + '">' + MARK.warn + '<span>' + inner + '</span></div>';
  const errLine = (text) => '<p class="err">' + MARK.warn + '<span>' + esc(text) + '</span></p>';
  const shaEl = (d) => (d ? '<span class="sha" title="SHA256 ' + esc(d) + '">' + esc(String(d).slice(0, 8)) + '</span>' : '');

  function armNote() {
    if (!ui.info || !ui.info.arm) return '';
    const who = ui.info.os === 'darwin' ? 'This Mac has an Apple chip' : 'This computer has an ARM processor';
    return warnline('<b>' + who + '</b>, so it can\'t start the installer. It can make the stick; start the installer on a laptop with an Intel or AMD processor.', 'arm-note');
  }

  function logDetails() {
    return '<details class="log" id="r-log" data-fold="log"' + (ui.logOpen ? ' open' : '') + '>' +
      '<summary>' + CHEV + '<span>Show details</span></summary>' +
      '<pre class="logbox" id="r-logbox" tabindex="0" role="region" aria-label="Details">' + esc(ui.log.join('\n')) + '</pre></details>';
  }

  function releaseList() {
    const list = ui.releases.length ? ui.releases : [ui.release];
    const r = list[0] || {};
    const several = list.length > 1;
    const sub = [size(r.size), fmtDate(r.date), HOST, 'checked with SHA256'].filter(Boolean).map(esc).join(' \u00b7 ') +
      (r.sha256 ? ' ' + shaEl(r.sha256) : '');
    let html;
    if (!several) {
      html = '<div class="rel"><span class="rel-icon">' + icon('i-down') + '</span><span class="rel-main">' +
        '<span class="rel-title">Wren Local ' + esc(r.version) + '</span><span class="rel-sub">' + sub + '</span></span></div>';
      return html;
    }
    const picked0 = ui.pick === 0;
    html = '<label class="rel rel-latest' + (picked0 ? ' sel' : '') + '">' +
      '<input type="radio" name="release" value="0"' + (picked0 ? ' checked' : '') + '>' +
      '<span class="rel-icon">' + icon('i-down') + '</span><span class="rel-main">' +
      '<span class="rel-title">Wren Local ' + esc(r.version) + ' <span class="pill ok">Latest</span></span>' +
      '<span class="rel-sub">' + sub + '</span></span><span class="box round">' + CHECK + '</span></label>';
    const older = list.slice(1).map((o, k) => opt({
      name: 'release', value: k + 1, checked: ui.pick === k + 1,
      title: 'Wren Local ' + esc(o.version),
      subs: [[size(o.size), fmtDate(o.date)].filter(Boolean).map(esc).join(' \u00b7 ')],
      side: shaEl(o.sha256),
    })).join('');
    html += '<details class="older" data-fold="older"' + (ui.pick > 0 || ui.olderOpen ? ' open' : '') + '>' +
      '<summary>' + CHEV + '<span>Older versions</span></summary><div class="older-list opts">' + older + '</div></details>';
    if (ui.pick > 0 && ui.release) {
      html += warnline(esc(ui.release.version) + ' is not the latest version. Pick it only if the latest one does not work for you.', 'older-note');
    }
    return html;
  }

  function bytesProgress() {
    const b = ui.bytes;
    const total = num(b.total);
    const done = num(b.done);
    let p = total > 0 ? done / total : 0;
    p = Math.min(1, Math.max(0, p));
    const parts = ['<b>' + (b.phase === 'download' ? 'Downloading' : 'Checking the file') + '</b>', size(done) + ' of ' + size(total)];
    const secs = (Date.now() - b.t0) / 1000;
    if (secs > 1) {
      const rate = done / secs;
      parts.push(Math.round(rate / 1e6) + ' MB/s');
      if (rate > 0) {
        const left = Math.max(0, (total - done) / rate);
        if (left > 2) parts.push('about ' + fmtLeft(left) + ' left');
      }
    }
    return '<div class="bar"><i style="--p:' + p.toFixed(4) + '"></i></div><div class="facts">' + parts.join(' \u00b7 ') + '</div>';
  }

  const selDrive = () => (ui.drives && ui.sel ? ui.drives.find((d) => d && String(d.id) === ui.sel) : undefined) || null;

  function driveRow(d) {
    const v = vols(d).map((x) => [x.mount, x.label].filter(Boolean).join(' '));
    const line = [size(d.size), d.bus, v.length ? v.join(', ') : 'no volumes'].filter(Boolean).map(esc).join(' \u00b7 ');
    let side = '';
    if (!d.eligible) side = '<span class="pill warn">Can\'t use</span>';
    else if (d.wrenStick) side = '<span class="pill ok">Wren stick</span>';
    return opt({
      name: 'drive', value: d.id, checked: d.eligible && String(d.id) === ui.sel, disabled: !d.eligible,
      lead: '<span class="drv-icon">' + icon('i-usb') + '</span>',
      title: esc(d.name),
      subs: [d.eligible ? '' : esc(d.reason), line],
      side,
    });
  }

  // ---------------------------------------------------------------------------
  // Screens
  // ---------------------------------------------------------------------------
  const VIEWS = {
    release() {
      let box;
      if (ui.releaseLoading) box = '<div class="skel"></div>';
      else if (ui.release) box = releaseList();
      else box = warnline('Could not check for the latest release: ' + esc(ui.releaseErr) + '<br>You can still use an ISO file you downloaded before.');
      if (ui.bytes) box += '<div class="rel-prog" id="rel-prog">' + bytesProgress() + '</div>';
      let boxCls = !ui.releaseLoading && ui.releases.length > 1 ? 'rels' : 'panel';
      // A lone warning needs no frame of its own around its amber box.
      if (!ui.releaseLoading && !ui.release && !ui.bytes) boxCls += ' bare';
      let actions;
      if (ui.bytes) {
        actions = '<button type="button" class="btn ghost" data-do="cancel">Cancel</button>';
      } else {
        const label = ui.pick > 0 && ui.release ? 'Download ' + esc(ui.release.version) + ' and continue' : 'Download and continue';
        actions = '<button type="button" class="btn ember" data-do="download" title="' + label + '"' + (ui.release ? '' : ' disabled') + '>' + icon('i-down') + '<span>' + label + '</span></button>' +
          '<button type="button" class="link" data-do="choose">Use an ISO file I already have</button>';
      }
      return flow(0,
        '<p class="eyebrow">Step 1 of 3</p><h1>Get the installer</h1>' +
        '<p class="muted">Wren USB downloads the latest Wren Local installer and puts it on a USB stick. The stick also keeps room for oven backups, logs and certificates.</p>' +
        '<div class="' + boxCls + '">' + box + '</div>' +
        (ui.isoErr ? errLine(ui.isoErr) : '') + armNote() +
        '<div class="actions">' + actions + '</div>' +
        '<p class="foot">Wren USB ' + esc(ui.info.version) + '</p>');
    },

    drives() {
      let list;
      if (ui.drives == null) {
        list = '<div class="skel"></div>' + (ui.drivesSlow ? '<p class="keep" id="drives-slow">' + MARK.run +
          '<span>Still looking for drives. A drive that does not answer can hold the list up; unplugging it may help.</span></p>' : '');
      }
      else if (!ui.drives.length) {
        list = '<div class="waiting">' + MARK.run + '<div><div class="detect-word">Waiting for a USB stick</div>' +
          '<div class="detect-sub">Plug in a USB stick of 16 GB or more.' + (ui.showAll ? '' : ' Not listed? Try \u201cShow all drives\u201d.') + '</div></div></div>';
      } else list = '<div class="opts">' + ui.drives.map(driveRow).join('') + '</div>';
      const d = selDrive();
      return flow(1,
        '<p class="eyebrow">Step 2 of 3</p><h1>Choose the USB stick</h1>' +
        '<p class="muted">16 GB is enough for the installer and one oven backup; 32 GB is recommended.</p>' +
        (ui.prepareProblem ? '<p class="err" id="prep-problem">' + MARK.warn + '<span>' + esc(ui.prepareProblem) + '</span></p>' : '') +
        list + (ui.drivesErr ? errLine(ui.drivesErr) : '') +
        '<button type="button" class="switch" role="switch" aria-checked="' + ui.showAll + '" data-do="showall">' +
        '<span class="sw-main"><span class="opt-title">Show all drives</span><span class="opt-sub">Also lists SD cards and drives over 300 GB. Built-in disks are never shown.</span></span>' +
        '<span class="track"></span></button>' +
        '<div class="actions"><button type="button" class="btn ghost" data-do="back">Back</button>' +
        '<button type="button" class="btn" data-do="next"' + (d && d.eligible ? '' : ' disabled') + '>Continue</button></div>');
    },

    confirm() {
      const d = selDrive();
      // The stick was unplugged (or turned ineligible) after it was chosen:
      // say so and offer the way back instead of an empty screen.
      if (!d) {
        return flow(2, '<p class="eyebrow">Step 3 of 3</p><h1>The stick is gone</h1>' +
          errLine('The USB stick you chose is no longer connected.') +
          '<p class="muted">Plug it in again, or choose another stick.</p>' +
          '<div class="actions"><button type="button" class="btn" data-do="back">Back</button></div>');
      }
      const upd = !!d.wrenStick && ui.mode === 'update';
      const iso = ui.iso || {};
      const info = [esc(d.name), size(d.size), esc(d.bus)].filter(Boolean).join(' \u00b7 ') + '<br>' +
        'Installer: ' + esc(iso.version) + (iso.verified ? '' : ' (not the published release)') +
        (iso.bios ? '' : ' \u00b7 UEFI only (this ISO has no legacy BIOS boot code)');
      let body = '<p class="eyebrow">Step 3 of 3</p><h1>' + (upd ? 'Update this Wren stick' : 'Erase ' + esc(stickName(d)) + '?') + '</h1>' +
        '<p class="muted">' + info + '</p>';
      if (d.wrenStick) {
        body += '<div class="opts modes">' +
          opt({ name: 'mode', value: 'update', checked: ui.mode === 'update', title: 'Update the installer',
            subs: ['Replaces the installer and keeps everything on WREN: oven backups, logs and certificates.'] }) +
          opt({ name: 'mode', value: 'fresh', checked: ui.mode !== 'update', title: 'Erase and start fresh',
            subs: ['Deletes everything on the stick, including oven backups.'] }) + '</div>';
      }
      body += '<div class="layout" aria-hidden="true">' +
        '<div class="lb"><b>WRENBOOT</b><span>4.3 GB \u00b7 installer' + (upd ? ' \u00b7 replaced' : '') + '</span></div>' +
        '<div class="ld"><b>WREN</b><span>' + size(Math.max(0, num(d.size) - BOOT_BYTES)) + ' \u00b7 backups, logs, certificates' + (upd ? ' \u00b7 kept' : '') + '</span></div></div>';
      if (!upd) {
        const v = vols(d).map((x) => [x.mount, x.label ? '\u201c' + x.label + '\u201d' : ''].filter(Boolean).join(' '));
        body += warnline('<b>Everything on ' + esc(d.name) + ' (' + size(d.size) + ') will be erased</b>' +
          (v.length ? ': ' + esc(v.join(', ')) : '') + '. This cannot be undone.', 'erase-note');
        body += '<div class="opts ack">' + opt({ type: 'checkbox', name: 'ack', value: '1', checked: ui.ack,
          title: 'I have copied everything I need from ' + esc(stickName(d)) }) + '</div>';
      }
      body += '<div class="actions"><button type="button" class="btn ghost" data-do="back">Back</button>' +
        (upd ? '<button type="button" class="btn ember" data-do="write">Update the stick</button>'
          : '<button type="button" class="btn danger" data-do="write"' + (ui.ack ? '' : ' disabled') + '>Erase and create the stick</button>') +
        '</div>';
      return flow(2, body);
    },

    run() {
      return '<div class="run"><div class="run-main">' +
        '<h1 class="eyebrow">' + (ui.mode === 'update' ? 'Updating' : 'Creating') + ' the Wren stick</h1>' +
        '<div class="hero" id="r-hero">0<small>%</small></div>' +
        '<div class="st" id="r-st"></div>' +
        '<div class="bar" id="r-bar"><i></i></div>' +
        '<div class="facts" id="r-facts"></div>' +
        '<p class="keep">' + MARK.warn + '<span>Don\'t unplug the stick or close this window.</span></p>' +
        logDetails() +
        '</div><ol class="tracker" id="r-tracker" aria-label="Progress"></ol></div>';
    },

    done() {
      const r = ui.result || {};
      let status;
      if (r.ejected) {
        status = '<p class="muted">It has been ejected; you can unplug it now.' +
          (ui.iso && !ui.iso.bios ? ' It starts on UEFI computers; this ISO has no legacy BIOS boot code.' : '') + '</p>';
      } else {
        status = warnline('<b>Eject it before unplugging.</b> Everything is written and checked, but ' +
          esc(r.ejectError || 'the stick could not be ejected automatically') +
          '. Close any windows showing the stick, then use \u201cEject\u201d in File Explorer (or Finder).', 'eject-note');
      }
      return '<div class="solo"><p class="eyebrow">' + MARK.done + '<span>Done</span></p><h1>Your stick is ready</h1>' +
        status + armNote() +
        '<ol class="done-list">' +
        '<li>Plug the stick into the laptop that will run the installer (not the oven).</li>' +
        '<li>Turn the laptop on and open its boot menu. The key is usually F12, F11, Esc or F2.</li>' +
        '<li>Choose the USB stick. If it is listed twice, pick the \u201cUEFI\u201d entry.</li>' +
        '<li>Choose \u201cInstall Wren Local - graphical\u201d and follow the installer.</li></ol>' +
        '<div class="actions"><button type="button" class="btn" data-do="guide">Open the setup guide</button>' +
        '<button type="button" class="btn ghost" data-do="again">Prepare another stick</button></div>' +
        (ui.guideError ? '<p class="muted small guide-error" role="alert">' + esc(ui.guideError) + '</p>' : '') +
        logDetails() + '</div>';
    },

    error() {
      return '<div class="solo"><p class="eyebrow">' + MARK.warn + '<span>Stopped</span></p><h1>That didn\'t work</h1>' +
        '<p class="sel-text">' + esc(ui.error) + '</p>' +
        '<p class="muted small">Nothing else on your computer was changed. You can try again; if it keeps failing, try another USB port or stick.</p>' +
        '<div class="actions"><button type="button" class="btn" data-do="again">Start over</button></div>' +
        logDetails() + '</div>';
    },
  };

  // ---------------------------------------------------------------------------
  // Drawing
  // ---------------------------------------------------------------------------
  let drawn = '';
  let runShown = {};
  let screenSeq = 0; // counts screen changes, not redraws

  // What names a control across a redraw: its id, its action, its group and
  // value, or the fold its summary opens.
  function focusKey(el) {
    if (el.tagName === 'H1') return { heading: true };
    if (el.id) return { id: el.id };
    if (el.hasAttribute('data-do')) return { act: el.getAttribute('data-do') };
    if (el.tagName === 'INPUT' && el.name) return { name: el.name, value: el.value };
    if (el.tagName === 'SUMMARY' && el.parentElement) return { fold: el.parentElement.getAttribute('data-fold') };
    return { lost: true };
  }

  // The control the key names in the new markup, or its successor: another
  // member of the same group, else the first enabled action, else the heading.
  function findKey(k, root) {
    let el = null;
    if (k.heading) return root.querySelector('h1');
    if (k.id) el = document.getElementById(k.id);
    else if (k.act) el = Array.from(root.querySelectorAll('[data-do]')).find((b) => b.getAttribute('data-do') === k.act && !b.disabled) || null;
    else if (k.name) {
      const group = Array.from(root.querySelectorAll('input')).filter((i) => i.name === k.name && !i.disabled);
      el = group.find((i) => i.value === k.value) || group.find((i) => i.checked) || group[0] || null;
    } else if (k.fold) el = root.querySelector('details[data-fold="' + k.fold + '"] > summary');
    return el || root.querySelector('.actions [data-do]:not(:disabled)') || root.querySelector('h1');
  }

  // The page shows nothing until its first screen is drawn, and in its own
  // fonts: laying the screen out asks for the fonts it uses, and it is shown
  // once they have come (they are preloaded, so this is rarely a wait).
  function reveal() {
    const show = () => {
      document.body.classList.remove('starting');
      try { performance.mark('first screen'); } catch (e) { /* timings are optional */ }
    };
    const fonts = document.fonts;
    if (!fonts || !fonts.ready) { show(); return; }
    void document.body.offsetHeight;
    Promise.race([fonts.ready, sleep(1000)]).then(show, show);
  }

  function render() {
    const main = $('#main');
    const fresh = ui.view !== drawn;
    const first = drawn === '';
    drawn = ui.view;
    const had = document.activeElement;
    const key = !fresh && had && had !== main && main.contains(had) ? focusKey(had) : null;
    // The window's first screen comes at once; later screens slide in.
    main.innerHTML = '<div class="view' + (fresh && !first ? ' enter' : '') + '">' + VIEWS[ui.view]() + '</div>';
    if (fresh) main.scrollTop = 0;
    chip();
    if (ui.view === 'run') {
      runShown = { log: ui.log.join('\n'), said: -1 };
      updateRun();
    }
    const h = main.querySelector('h1');
    if (h) h.setAttribute('tabindex', '-1');
    if (first) reveal();
    if (fresh) {
      screenSeq++;
      // A new screen: keyboard and screen-reader users start at its heading.
      if (!first && h) h.focus({ preventScroll: true });
    } else if (key) {
      const el = findKey(key, main);
      if (el && el !== document.activeElement) el.focus({ preventScroll: true });
    }
  }

  // Live regions: polite for headings, steps and outcomes, assertive for
  // errors. Emptied first so that the same words are announced again.
  const liveTimers = {};
  function announce(id, text) {
    const el = document.getElementById(id);
    if (!el) return;
    clearTimeout(liveTimers[id]);
    el.textContent = '';
    if (text) liveTimers[id] = setTimeout(() => { el.textContent = text; }, 60);
  }
  const say = (text) => announce('say', text);
  const alarm = (text) => announce('alarm', text);

  // What a screen change tells a screen reader.
  function screenNews() {
    const main = $('#main');
    const h = main.querySelector('h1');
    const parts = [h ? h.textContent : ''];
    if (ui.view === 'run') parts.push(ui.steps[0] || '');
    if (ui.view === 'done') {
      const note = main.querySelector('.eject-note') || main.querySelector('.solo > p.muted');
      if (note) parts.push(note.textContent);
    }
    return parts.filter(Boolean).join('. ');
  }

  function chip() {
    const c = $('#iso-chip');
    if (!ui.iso) {
      c.hidden = true;
      c.innerHTML = '';
      return;
    }
    const html = (ui.iso.verified ? MARK.ok : MARK.warn) + '<span title="' + esc(ui.iso.version) + '">' + esc(ui.iso.version) + '</span>';
    if (c.innerHTML !== html) c.innerHTML = html;
    c.hidden = false;
  }

  // Brings the running screen up to date, touching only what changed.
  function updateRun() {
    const p = ui.progress || { step: 0, fraction: -1, overall: 0, detail: '' };
    const step = Math.trunc(num(p.step));
    const overall = Math.min(1, Math.max(0, num(p.overall)));
    const put = (id, html) => {
      if (runShown[id] === html) return;
      const el = document.getElementById(id);
      if (!el) return;
      runShown[id] = html;
      el.innerHTML = html;
    };
    put('r-hero', Math.floor(overall * 100) + '<small>%</small>');
    const stepName = ui.steps[step] != null ? ui.steps[step] : 'Working';
    put('r-st', MARK.run + '<span>' + esc(stepName) + '</span>');
    if (runShown.said !== step) {
      if (runShown.said !== -1) say(stepName);
      runShown.said = step;
    }
    const pv = overall.toFixed(4);
    if (runShown.bar !== pv) {
      const bar = document.getElementById('r-bar');
      if (bar) { bar.style.setProperty('--p', pv); runShown.bar = pv; }
    }
    put('r-facts', esc(p.detail));
    put('r-tracker', ui.steps.map((name, i) => {
      const cls = i < step ? 'done' : i === step ? 'on' : '';
      return '<li' + (cls ? ' class="' + cls + '"' : '') + (i === step ? ' aria-current="step"' : '') + '>' +
        '<span class="n">' + (i < step ? CHECK : '') + '</span><span class="lbl">' + esc(name) + '</span></li>';
    }).join(''));
    const text = ui.log.join('\n');
    if (runShown.log !== text) {
      const box = document.getElementById('r-logbox');
      if (box) {
        const near = box.scrollHeight - box.scrollTop - box.clientHeight <= 40;
        box.textContent = text;
        runShown.log = text;
        if (near) box.scrollTop = box.scrollHeight;
      }
    }
  }

  let pollTimer = 0;
  function show(v) {
    const changed = v !== drawn;
    ui.view = v;
    if (pollTimer) clearInterval(pollTimer);
    pollTimer = 0;
    if (v === 'drives') {
      refreshDrives(true);
      pollTimer = setInterval(() => refreshDrives(false), 2000);
    }
    render();
    if (changed) say(screenNews());
    if (v === 'error') alarm(ui.error);
  }

  // ---------------------------------------------------------------------------
  // Appearance
  // ---------------------------------------------------------------------------
  function savedLook() {
    try {
      const v = localStorage.getItem('look');
      return v === 'light' || v === 'dark' ? v : 'system';
    } catch (e) {
      return 'system';
    }
  }

  function look(v, save) {
    if (v !== 'light' && v !== 'dark') v = 'system';
    const root = document.documentElement;
    if (v === 'system') root.removeAttribute('data-look');
    else root.setAttribute('data-look', v);
    // One Tab stop for the group: the checked button; arrow keys move inside.
    document.querySelectorAll('#look [data-v]').forEach((b) => {
      const on = b.getAttribute('data-v') === v;
      b.setAttribute('aria-checked', String(on));
      b.setAttribute('tabindex', on ? '0' : '-1');
    });
    if (save !== false) {
      try { localStorage.setItem('look', v); } catch (e) { /* not saved */ }
    }
    setTheme(v);
  }

  // ---------------------------------------------------------------------------
  // Work with the controller
  // ---------------------------------------------------------------------------
  let releasesBusy = false;
  async function loadRelease() {
    if (releasesBusy) return;
    releasesBusy = true;
    ui.releaseLoading = true;
    render();
    let list = [];
    try {
      const r = await call('Releases');
      list = Array.isArray(r) ? r.filter(Boolean).slice(0, 3) : [];
    } catch (e) {
      list = [];
    }
    ui.releases = list;
    try {
      ui.release = list.length ? list[0] : await call('Release');
      ui.pick = 0;
      ui.releaseErr = '';
    } catch (e) {
      ui.release = null;
      ui.releases = [];
      ui.releaseErr = errText(e);
    }
    ui.releaseLoading = false;
    releasesBusy = false;
    render();
  }

  async function getISO(kind) {
    if (ui.bytes) return;
    if (kind === 'download' && !ui.release) return;
    ui.isoErr = '';
    ui.bytes = { done: 0, total: 0, phase: kind === 'download' ? 'download' : 'check', t0: Date.now() };
    render();
    try {
      const iso = kind === 'download' ? await call('Download', ui.release.version) : await call('ChooseISO');
      ui.bytes = null;
      if (!iso) {
        render();
        return;
      }
      ui.iso = iso;
      show('drives');
    } catch (e) {
      ui.bytes = null;
      const t = errText(e);
      ui.isoErr = t === 'Cancelled' ? '' : t;
      render();
      if (ui.isoErr) alarm(ui.isoErr);
    }
  }

  // One listing at a time, so that the poll cannot pile calls up. A call
  // that has not answered after DRIVES_SLOW_MS counts as hung: the screen says
  // that the drives are still being looked for, and coming back to the screen
  // or flipping the switch (fresh) starts a new call instead of waiting on it.
  const DRIVES_SLOW_MS = 10000;
  const GONE = 'The USB stick you chose is no longer connected.';
  let drivesCall = null;
  let drivesGen = 0;
  async function refreshDrives(fresh) {
    if (drivesCall) {
      if (!fresh || Date.now() - drivesCall.t0 < DRIVES_SLOW_MS) return;
      drivesCall.dropped = true;
      drivesCall = null;
    }
    const me = { t0: Date.now(), gen: drivesGen, dropped: false };
    drivesCall = me;
    ui.drivesSlow = false;
    const slow = setTimeout(() => {
      if (drivesCall !== me || ui.drives != null) return;
      ui.drivesSlow = true;
      if (ui.view === 'drives') render();
    }, DRIVES_SLOW_MS);
    let stale = false;
    try {
      const [list, why] = await Promise.all([call('Drives', ui.showAll), prepareProblem()]);
      if (me.dropped) return;
      // The switch was flipped while this call ran: its list answers the old question.
      if (me.gen !== drivesGen) { stale = true; return; }
      const before = JSON.stringify(ui.drives);
      const wasSlow = ui.drivesSlow;
      const hadProblem = ui.prepareProblem;
      ui.prepareProblem = why;
      ui.drives = Array.isArray(list) ? list.filter(Boolean) : [];
      ui.drivesErr = '';
      ui.drivesSlow = false;
      const had = ui.sel;
      const s = selDrive();
      if (ui.sel && !(s && s.eligible)) ui.sel = '';
      if (ui.view === 'confirm') {
        // Never swap in another drive under the confirm screen.
        if (had && !ui.sel) {
          ui.ack = false;
          render();
          alarm(GONE);
        }
      } else if (!ui.sel) {
        const ok = ui.drives.filter((d) => d.eligible);
        if (ok.length === 1) ui.sel = String(ok[0].id);
      }
      if (ui.view === 'drives' && (wasSlow || hadProblem !== why || JSON.stringify(ui.drives) !== before)) render();
      if (ui.view === 'drives' && why && hadProblem !== why) alarm(why);
    } catch (e) {
      if (me.dropped) return;
      if (me.gen !== drivesGen) { stale = true; return; }
      const was = ui.drivesErr;
      ui.drivesErr = errText(e);
      ui.drivesSlow = false;
      if (ui.view === 'drives') {
        render();
        if (was !== ui.drivesErr) alarm(ui.drivesErr);
      }
    } finally {
      clearTimeout(slow);
      if (drivesCall === me) drivesCall = null;
      if (stale && ui.view === 'drives') refreshDrives(false);
    }
  }

  // Why no stick can be prepared here, as the page shows it; '' when
  // nothing stands in the way (or the shell cannot tell).
  async function prepareProblem() {
    try {
      const why = await call('PrepareProblem');
      return why ? errText(why) : '';
    } catch (e) {
      return '';
    }
  }

  let writing = false;
  let runLive = false; // events belong to the preparation under way, if any
  let resumed = false; // following a preparation started by an earlier page

  // The outcome of a preparation, from Prepare or from Running.
  function finishRun(ok, value) {
    runLive = false;
    if (!ok) {
      ui.error = errText(value);
      ui.log.push('Error: ' + ui.error);
      show('error');
      return;
    }
    ui.result = { ejected: !!(value && value.ejected), ejectError: (value && value.ejectError) || '' };
    show('done');
  }

  // The page was loaded again while a preparation ran (its web view's
  // process had ended): show the run screen again and follow the
  // preparation by reading it back once a second, its progress also from
  // the events, until it ends.
  async function resume(job) {
    resumed = true;
    ui.mode = job.mode === 'update' ? 'update' : 'fresh';
    try {
      const s = await call('Steps');
      ui.steps = Array.isArray(s) ? s.map(String) : [];
    } catch (e) {
      ui.steps = [];
    }
    const take = (j) => { ui.log = Array.isArray(j.log) ? j.log.map(String) : []; };
    take(job);
    ui.progress = job.progress && typeof job.progress === 'object' ? job.progress : null;
    runLive = true;
    show('run');
    let j = job;
    while (j.running) {
      await sleep(1000);
      let next;
      try {
        next = await call('Running');
      } catch (e) {
        continue;
      }
      if (!next || typeof next !== 'object') break;
      j = next;
      take(j);
      if (ui.view === 'run') updateRun();
    }
    resumed = false;
    if (!j || j.running) {
      runLive = false;
      show('release');
      return;
    }
    if ('error' in j) finishRun(false, j.error);
    else finishRun(true, j.result);
  }
  async function write() {
    const d = selDrive();
    if (writing || resumed) return;
    if (!d) {
      render();
      alarm(GONE);
      return;
    }
    writing = true;
    try {
      // Asked again: the service may have been started since the list.
      const why = await prepareProblem();
      if (why) {
        ui.prepareProblem = why;
        ui.error = why;
        ui.log = [];
        show('error');
        return;
      }
      ui.mode = d.wrenStick ? ui.mode : 'fresh';
      if (ui.mode === 'fresh') {
        let ok;
        try {
          ok = await call('ConfirmErase', d);
        } catch (e) {
          ui.error = errText(e);
          show('error');
          return;
        }
        if (!ok) return;
      }
      ui.progress = null;
      ui.log = [];
      try {
        const s = await call('Steps');
        ui.steps = Array.isArray(s) ? s.map(String) : [];
      } catch (e) {
        ui.steps = [];
      }
      // Start clean: anything that came in before this run is not part of it.
      ui.progress = null;
      ui.log = [];
      runLive = true;
      show('run');
      let r;
      try {
        r = await call('Prepare', d, ui.mode);
      } catch (e) {
        finishRun(false, e);
        return;
      }
      finishRun(true, r);
    } finally {
      writing = false;
    }
  }

  // ---------------------------------------------------------------------------
  // Events from the controller
  // ---------------------------------------------------------------------------
  function onBytes(ev) {
    if (!ui.bytes || !ev) return;
    if (ev.phase !== ui.bytes.phase) ui.bytes.t0 = Date.now();
    ui.bytes.done = num(ev.done);
    ui.bytes.total = num(ev.total);
    ui.bytes.phase = ev.phase;
    if (ui.view !== 'release') return;
    // Only the progress block changes; keeping the rest in place keeps a
    // pointer that is pressing "Cancel" on its button.
    const box = document.getElementById('rel-prog');
    if (box) box.innerHTML = bytesProgress();
    else render();
  }

  function onProgress(p) {
    if (!runLive) return;
    ui.progress = p && typeof p === 'object' ? p : null;
    if (ui.view === 'run') updateRun();
  }

  function onLog(line) {
    if (!runLive || resumed) return; // a resumed run reads its lines back
    ui.log.push(line == null ? '' : String(line));
    if (ui.view === 'run') updateRun();
  }

  // ---------------------------------------------------------------------------
  // User actions
  // ---------------------------------------------------------------------------
  const ACTIONS = {
    look: (el) => look(el.getAttribute('data-v')),
    download: () => getISO('download'),
    choose: () => getISO('choose'),
    cancel: () => { call('Cancel').catch(() => {}); },
    showall: () => {
      ui.showAll = !ui.showAll;
      ui.sel = '';
      ui.drives = null;
      drivesGen++;
      refreshDrives(true);
      render();
    },
    back: () => show(ui.view === 'confirm' ? 'drives' : 'release'),
    next: () => {
      const d = selDrive();
      if (!d || !d.eligible) return;
      ui.mode = d.wrenStick ? 'update' : 'fresh';
      ui.ack = false;
      show('confirm');
    },
    write: () => write(),
    guide: () => {
      ui.guideError = '';
      call('OpenGuide').catch((e) => { ui.guideError = errText(e); render(); });
    },
    again: () => {
      ui.guideError = '';
      ui.sel = '';
      ui.drives = null;
      show(ui.iso ? 'drives' : 'release');
    },
  };

  // A pointer click acts only on the screen where its press sequence began.
  // The second click of a double-click on "Continue" would otherwise land on
  // the confirm screen that the first one drew. Keyboard clicks (detail 0)
  // have no press and always count.
  let pressSeq = -1;
  document.addEventListener('mousedown', (e) => { if (e.detail <= 1) pressSeq = screenSeq; }, true);
  document.addEventListener('click', (e) => {
    if (e.detail > 0 && pressSeq !== screenSeq) {
      e.preventDefault();
      e.stopPropagation();
    }
  }, true);

  document.addEventListener('click', (e) => {
    const el = e.target && e.target.closest ? e.target.closest('[data-do]') : null;
    if (!el || el.disabled || el.getAttribute('aria-disabled') === 'true') return;
    const fn = ACTIONS[el.getAttribute('data-do')];
    if (fn) fn(el);
  });

  document.addEventListener('change', (e) => {
    const t = e.target;
    switch (t && t.name) {
      case 'drive':
        ui.sel = String(t.value);
        break;
      case 'release': {
        const i = Number(t.value);
        if (!ui.releases[i]) return;
        ui.pick = i;
        ui.release = ui.releases[i];
        ui.olderOpen = true;
        break;
      }
      case 'mode':
        ui.mode = t.value === 'update' ? 'update' : 'fresh';
        ui.ack = false;
        break;
      case 'ack':
        ui.ack = !!t.checked;
        break;
      default:
        return;
    }
    render();
  });

  // The appearance switch is a radio group: arrow keys move the choice.
  document.addEventListener('keydown', (e) => {
    const b = e.target && e.target.closest ? e.target.closest('#look [data-v]') : null;
    if (!b) return;
    const step = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 }[e.key];
    if (!step) return;
    e.preventDefault();
    const all = Array.from(document.querySelectorAll('#look [data-v]'));
    const next = all[(all.indexOf(b) + step + all.length) % all.length];
    next.focus();
    look(next.getAttribute('data-v'));
  });

  // "toggle" does not bubble; listen while it travels down.
  document.addEventListener('toggle', (e) => {
    const d = e.target;
    if (!d || d.tagName !== 'DETAILS') return;
    const fold = d.getAttribute('data-fold');
    if (fold === 'log') {
      if (ui.logOpen !== d.open && d.open) {
        const box = d.querySelector('.logbox');
        if (box) box.scrollTop = box.scrollHeight;
      }
      ui.logOpen = d.open;
    } else if (fold === 'older') {
      ui.olderOpen = d.open;
    }
  }, true);

  // ---------------------------------------------------------------------------
  // Design preview: a made-up backend with its own event registry.
  // ---------------------------------------------------------------------------
  function mockApi() {
    const flags = new Set(location.hash.replace(/^#/, '').split(/[,&+]/).filter(Boolean));
    const handlers = {};
    const emit = (event, payload) => (handlers[event] || []).slice().forEach((fn) => fn(payload));
    const wait = (ms) => new Promise((r) => setTimeout(r, ms));
    const clone = (v) => JSON.parse(JSON.stringify(v));
    const sha = (seed) => Array.from({ length: 64 }, (_, i) => '0123456789abcdef'[(seed * 7 + i * 13 + ((i * i) >> 2)) % 16]).join('');
    const releases = [
      { version: '2.4.1', url: 'https://' + HOST + '/installer/wren-local-2.4.1.iso', sha256: sha(3), size: 3912400896, date: '2026-10-14' },
      { version: '2.4.0', url: 'https://' + HOST + '/installer/wren-local-2.4.0.iso', sha256: sha(5), size: 3898114048, date: '2026-09-02' },
      { version: '2.3.2', url: 'https://' + HOST + '/installer/wren-local-2.3.2.iso', sha256: sha(9), size: 3871293440, date: '2026-07-21' },
    ];
    const drive = (id, name, sizeB, bus, volumes, extra) => Object.assign({
      id, device: '\\\\.\\PhysicalDrive' + id, name, size: sizeB, bus, serial: 'MOCK' + id, removable: true,
      sectorSize: 512, volumes, wrenStick: false, eligible: true, reason: '',
    }, extra || {});
    const drives = [
      drive('3', 'USB Flash Disk', 30752636928, 'USB', [{ label: 'PHOTOS', fs: 'FAT32', mount: 'E:\\', size: 30752000000 }]),
      drive('4', 'Mass Storage Device', 62008590336, 'USB', [
        { label: 'WRENBOOT', fs: 'FAT32', mount: 'F:\\', size: 4300000000 },
        { label: 'WREN', fs: 'exFAT', mount: 'G:\\', size: 57700000000 }], { wrenStick: true }),
      drive('5', 'Mini Drive', 8004304896, 'USB', [{ label: '', fs: 'FAT32', mount: 'H:\\', size: 8000000000 }],
        { eligible: false, reason: 'Too small: at least 16 GB is needed (this drive has 8.0 GB)' }),
    ];
    const sdCard = drive('6', 'SD Card Reader', 127865454592, 'SD', [{ label: 'CAMERA', fs: 'exFAT', mount: 'I:\\', size: 127800000000 }]);
    const steps = ['Prepare the stick', 'Copy the installer', 'Verify the copy', 'Make it bootable', 'Finish'];
    // The installer's files as the image records them, with made-up sizes:
    // the copy and the verification report one path per file.
    const files = [
      ['.disk/info', 64], ['boot/grub/grub.cfg', 2048], ['boot/grub/wren-bios.img', 458752],
      ['EFI/boot/bootx64.efi', 966664], ['EFI/boot/grubx64.efi', 2592000],
      ['live/vmlinuz', 8390016], ['live/initrd.img', 61865984], ['live/filesystem.squashfs', 3838361600],
    ];
    let cancelled = false;
    let running = false;
    let job = null; // the last preparation, as Running gives it

    const pump = async (total, phase) => {
      cancelled = false;
      running = true;
      try {
        for (let done = 0; ; done = Math.min(total, done + 60000000)) {
          if (cancelled) throw 'cancelled';
          emit('bytes', { done, total, phase });
          if (done >= total) break;
          await wait(80);
        }
      } finally {
        running = false;
      }
    };

    const api = {
      async Info() { await wait(20); return { version: 'usb-v1.1', os: 'windows', guideUrl: GUIDE_URL, arm: flags.has('arm') }; },
      async Steps() { return steps.slice(); },
      async OpenGuide() { return null; },
      async Cancel() { cancelled = true; return null; },
      async Release() {
        await wait(300);
        if (flags.has('offline')) throw 'could not reach the download server: no network';
        return clone(releases[0]);
      },
      async Releases() {
        await wait(400);
        if (flags.has('one') || flags.has('offline')) throw 'the download server answered 404 Not Found for https://' + HOST + '/installer/releases.json';
        return clone(releases);
      },
      async Download(version) {
        const r = releases.find((x) => x.version === version);
        if (!r) throw 'release ' + version + ' is not known yet';
        if (running) throw 'another task is still running';
        await pump(r.size, 'download');
        return { path: 'C:\\Users\\you\\AppData\\Local\\wren-usb\\' + r.version + '\\wren-local-live.iso', version: r.version, sha256: r.sha256, size: r.size, verified: true, bios: true };
      },
      async ChooseISO() {
        if (running) throw 'another task is still running';
        await wait(50);
        if (!window.confirm('Use the made-up file wren-local-live.iso from Downloads?')) return null;
        const total = 3950000000;
        await pump(total, 'check');
        return { path: 'C:\\Users\\you\\Downloads\\wren-local-live.iso', version: '2.5.0-rc1', sha256: sha(11), size: total, verified: false, bios: false };
      },
      async PrepareProblem() {
        await wait(20);
        return flags.has('noudisks') ? 'preparing a stick needs the udisks2 service, which is not running on this computer: ' +
          'install and start udisks2 (package udisks2), or start Wren USB as root' : null;
      },
      async Drives(showAll) {
        await wait(250);
        if (flags.has('empty')) return [];
        return clone(showAll ? drives.concat([sdCard]) : drives);
      },
      async ConfirmErase(d) {
        await wait(20);
        const mounts = vols(d).filter((v) => v.mount).map((v) => v.mount.replace(/\\$/, ''));
        return window.confirm('Erase ' + stickName(d) + '?\n\nEverything on ' + stickName(d) + ' (' + d.name + ', ' + size(d.size) +
          (mounts.length ? ', ' + mounts.join(' ') : '') + ') will be deleted. This cannot be undone.\n\nErase it and create the Wren stick?');
      },
      // The same reports and log lines as a real preparation, in the same order.
      async Prepare(d, mode) {
        if (running) throw 'another task is still running';
        running = true;
        const run = { running: true, mode, progress: null, log: [] };
        job = run;
        const report = (step, fraction, overall, detail) => {
          run.progress = { step, fraction, overall, detail };
          emit('progress', clone(run.progress));
        };
        const log = (line) => {
          run.log.push(line);
          emit('log', line);
        };
        const root = (label) => (vols(d).find((v) => v.label === label) || {}).mount || (label === 'WRENBOOT' ? 'E:\\' : 'F:\\');
        const total = files.reduce((n, f) => n + f[1], 0);
        const perFile = async (step, from, weight) => {
          let done = 0;
          report(step, 0, from, '');
          for (const [path, bytes] of files) {
            for (let k = 1; k <= (bytes > 1e9 ? 8 : 1); k++) {
              if (flags.has('fail') && step === 1 && path === 'live/filesystem.squashfs' && k === 4) {
                throw 'writing live/filesystem.squashfs to the stick: The device is not ready.';
              }
              const now = done + bytes * k / (bytes > 1e9 ? 8 : 1);
              report(step, now / total, from + weight * now / total, path);
              await wait(120);
            }
            done += bytes;
          }
        };
        try {
          report(0, -1, 0, 'Checking the drive');
          await wait(300);
          if (mode === 'update') {
            report(0, -1, 0, 'Finding the Wren partitions');
            log('Removing the old installer from ' + root('WRENBOOT') + ' (WREN is kept)');
          } else {
            report(0, -1, 0, 'Erasing and partitioning ' + d.name);
            log('Erasing ' + d.name + ' (' + size(d.size) + ', ' + d.device + ') and creating WRENBOOT + WREN');
            await wait(400);
            log('diskpart: DiskPart successfully assigned the drive letter or mount point.');
          }
          const boot = mode === 'update' ? root('WRENBOOT') : 'E:\\';
          const data = mode === 'update' ? root('WREN') : 'F:\\';
          log('Boot partition: ' + boot + ', data partition: ' + data);
          await perFile(1, 0.05, 0.55);
          log('Copied ' + files.length + ' files (' + size(total) + ')');
          await perFile(2, 0.60, 0.33);
          log('All files verified');
          report(3, -1, 0.93, 'Installing the boot code');
          await wait(300);
          log('Legacy BIOS boot code installed');
          report(4, -1, 0.95, 'Writing out and ejecting');
          await wait(300);
          log('Ejecting USBSTOR\\DISK&VEN_GENERIC&PROD_' + d.name.toUpperCase().replace(/\W+/g, '_') + '\\' + d.serial + '&0');
          const noEject = flags.has('noeject');
          const why = 'the stick is still in use by another program';
          log(noEject ? 'Could not eject automatically: ' + why : 'Ejected; safe to unplug');
          report(4, 1, 1, 'Done');
          run.result = noEject ? { ejected: false, ejectError: why } : { ejected: true, ejectError: '' };
          return clone(run.result);
        } catch (e) {
          run.error = e;
          throw e;
        } finally {
          run.running = false;
          running = false;
        }
      },
      async Running() { await wait(20); return job ? clone(job) : null; },
    };
    // "#resume": a preparation is already under way when the page loads, as
    // after the page's process ended and the page was loaded again.
    if (flags.has('resume')) api.Prepare(drives[1], 'update').catch(() => {});
    // The preview's event source is reachable from the console and the page tests.
    window.__wrenPreview = { emit };
    return {
      app: api,
      runtime: {
        on(event, fn) { (handlers[event] = handlers[event] || []).push(fn); },
        logError(text) { console.error(text); },
        setTheme() { return null; },
      },
    };
  }

  // ---------------------------------------------------------------------------
  // Start-up
  // ---------------------------------------------------------------------------
  async function start() {
    look(savedLook(), false);
    try {
      await connect();
    } catch (e) {
      ui.error = errText(e);
      show('error');
      return;
    }
    look(savedLook(), false);
    subscribe('bytes', onBytes);
    subscribe('progress', onProgress);
    subscribe('log', onLog);
    // The first screen needs both answers: ask for them together.
    const [info, job] = await Promise.all([
      call('Info').catch(() => null),  // keep the defaults
      call('Running').catch(() => null),  // a controller without it: nothing to resume
    ]);
    if (info && typeof info === 'object') Object.assign(ui.info, info);
    if (PREVIEW && !qs.has('screen')) {
      const dev = document.createElement('div');
      dev.className = 'dev';
      dev.textContent = 'DESIGN PREVIEW \u00b7 FAKE DRIVES \u00b7 NOTHING IS WRITTEN';
      document.body.appendChild(dev);
    }
    if (job && typeof job === 'object' && job.running) resume(job);
    else render();
    await loadRelease();
    if (PREVIEW && qs.get('screen') === 'drives') {
      const r = ui.release || { version: '2.4.1', sha256: '', size: 3912400896 };
      ui.iso = { path: 'C:\\Users\\you\\Downloads\\wren-local-live.iso', version: r.version, sha256: r.sha256, size: r.size, verified: true, bios: true };
      const first = await call('Drives', false).catch(() => []);
      if (first && first[0]) ui.sel = String(first[0].id);
      show('drives');
    }
  }

  start();
})();
