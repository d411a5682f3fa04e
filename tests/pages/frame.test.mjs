// What the five pages share: the document skeleton, the header, the look of
// the two page kinds, the drag handle, and that nothing else is loaded.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { UI_DIR, WINDOW, useBrowser, withPage } from './harness.mjs';

useBrowser();

const PAGES = Object.keys(WINDOW);
const JOB_PAGES = PAGES.filter((p) => p !== 'index.html');

describe('without the shell script object only the static markup shows', () => {
  // page -> document title, header h1, header p
  const markup = {
    'index.html': ['Tolvo', 'Tolvo', 'FileMaker Pro Plugin'],
    'progress.html': ['Transfer…', 'Uploading', 'Preparing…'],
    'copy-progress.html': ['Copying…', 'Copying', 'Preparing…'],
    'transcribe-progress.html': ['Transcribing…', 'Preparing…', '—'],
    'diag.html': ['Connection Diagnostics', 'Connection Diagnostics', 'Loading…'],
  };
  for (const page of PAGES) {
    test(page, async () => {
      await withPage(page, { shell: false, expectErrors: true }, async (p) => {
        const shown = await p.page.evaluate(() => [
          document.title,
          document.querySelector('header.header h1').textContent,
          document.querySelector('header.header p').textContent,
        ]);
        assert.deepEqual(shown, markup[page]);
        assert.equal(p.errors.length, 1, `one stop at the first line: ${p.errors}`);
        assert.match(p.errors[0], /__TOLVO__|undefined/);
        assert.equal(await p.call(() => document.querySelector('.logo').textContent), 'Tolvo');
      });
    });
  }
});

test('document skeleton: language, charset, viewport, one inline style and one closing script', async () => {
  for (const page of PAGES) {
    await withPage(page, {}, async (p) => {
      const skeleton = await p.page.evaluate(() => ({
        doctype: document.doctype && document.doctype.name,
        lang: document.documentElement.lang,
        charset: document.characterSet,
        metaCharset: document.querySelector('meta[charset]').getAttribute('charset'),
        viewport: document.querySelector('meta[name=viewport]').content,
        headStyles: document.head.querySelectorAll('style').length,
        styles: document.querySelectorAll('style').length,
        scripts: [...document.scripts].map((s) => s.src),
        lastIsScript: document.body.lastElementChild.tagName,
        firstIsHeader: document.body.firstElementChild.matches('header.header'),
        external: document.querySelectorAll('link, img, iframe, object, embed, source, video, audio').length,
        body: document.querySelectorAll('.body').length,
        footer: document.querySelectorAll('footer.footer').length,
      }));
      assert.deepEqual(skeleton, {
        doctype: 'html', lang: 'en', charset: 'UTF-8', metaCharset: 'UTF-8',
        viewport: 'width=device-width, initial-scale=1.0', headStyles: 1, styles: 1, scripts: [''],
        lastIsScript: 'SCRIPT', firstIsHeader: true, external: 0, body: 1,
        footer: page === 'index.html' || page === 'diag.html' ? 1 : 0,
      }, page);
    });
  }
});

test('the byte formatter is the same word for word on both transfer pages', () => {
  const formatter = (file) => {
    const source = readFileSync(join(UI_DIR, file), 'utf8');
    const match = source.match(/function fmtBytes\(n\) \{[\s\S]*?\n\}/);
    assert.ok(match, `fmtBytes in ${file}`);
    return match[0];
  };
  assert.equal(formatter('copy-progress.html'), formatter('progress.html'));
});

test('shared look and the two header sizes', async () => {
  // page -> background, header padding, header gap, logo side/radius/font/letter spacing, h1 size, p top margin
  const large = ['16px 20px 14px', '14px'];
  const compact = ['10px 14px', '10px'];
  const look = {
    'index.html': ['rgb(236, 236, 236)', ...large, '48px', '11px', '22px', '-0.25px', '17px', '2px'],
    'diag.html': ['rgb(236, 236, 236)', ...large, '40px', '9px', '18px', '0.1px', '15px', '2px'],
    'progress.html': ['rgb(245, 245, 247)', ...compact, '36px', '8px', '16px', '0.1px', '13px', '1px'],
    'copy-progress.html': ['rgb(245, 245, 247)', ...compact, '36px', '8px', '16px', '0.1px', '13px', '1px'],
    'transcribe-progress.html': ['rgb(245, 245, 247)', ...compact, '36px', '8px', '16px', '0.1px', '13px', '1px'],
  };
  for (const page of PAGES) {
    await withPage(page, {}, async (p) => {
      const got = await p.page.evaluate(() => {
        const cs = (sel) => getComputedStyle(document.querySelector(sel));
        const body = cs('body');
        const header = cs('header.header');
        const logo = cs('.logo');
        return {
          shared: [body.fontFamily, body.fontSize, body.color, body.userSelect, body.height === `${innerHeight}px`,
            header.backgroundImage, header.borderBottom, logo.backgroundImage, logo.color, logo.fontWeight,
            logo.boxShadow, cs('header.header h1').fontWeight, cs('header.header p').fontSize,
            cs('header.header p').color],
          own: [body.backgroundColor, header.padding, header.gap, logo.width, logo.borderRadius, logo.fontSize,
            logo.letterSpacing, cs('header.header h1').fontSize, cs('header.header p').marginTop],
        };
      });
      assert.deepEqual(got.shared, [
        '-apple-system, BlinkMacSystemFont, "Segoe UI", sans-serif', '13px', 'rgb(29, 29, 31)', 'none', true,
        'linear-gradient(rgb(245, 245, 247), rgb(232, 232, 234))', '1px solid rgb(200, 200, 202)',
        'linear-gradient(135deg, rgb(44, 123, 229), rgb(26, 91, 191))', 'rgb(255, 255, 255)', '700',
        'rgba(0, 0, 0, 0.2) 0px 1px 3px 0px', '600', '11px', 'rgb(110, 110, 115)',
      ], page);
      assert.deepEqual(got.own, look[page], page);
    });
  }
});

test('the logo word fits its box on every page', async (t) => {
  // The page's own faces set "Tolvo" wider than its box here (52 to 54 px in the 48 px box),
  // so a narrow face comes first and the page's faces follow for systems without it.
  const widths = {};
  for (const page of PAGES) {
    await withPage(page, {}, async (p) => {
      const got = await p.page.evaluate(() => {
        const logo = document.querySelector('.logo');
        const range = document.createRange();
        range.selectNodeContents(logo);
        const text = range.getBoundingClientRect();
        const box = logo.getBoundingClientRect();
        return {
          family: getComputedStyle(logo).fontFamily,
          text: [text.left, text.right, text.top, text.bottom],
          box: [box.left, box.right, box.top, box.bottom],
          scrollWidth: logo.scrollWidth,
          clientWidth: logo.clientWidth,
        };
      });
      widths[page] = [got.text[1] - got.text[0], got.box[1] - got.box[0]];
      const [tl, tr, tt, tb] = got.text;
      const [bl, br, bt, bb] = got.box;
      assert.ok(tl >= bl && tr <= br && tt >= bt && tb <= bb,
        `${page}: "Tolvo" spans ${tl}..${tr} x ${tt}..${tb} in the box ${bl}..${br} x ${bt}..${bb}`);
      assert.equal(got.scrollWidth, got.clientWidth, `${page}: nothing overflows the box`);
      assert.equal(got.family, '"Liberation Sans Narrow", -apple-system, BlinkMacSystemFont, "Segoe UI", sans-serif');
      // As drawn: each letter a shape of its own, and a column of the box's blue on either side of the word.
      const shapes = await letterShapes(p);
      assert.equal(shapes.spans.length, 5, `${page}: letters run together: ${JSON.stringify(shapes.spans)}`);
      const inked = shapes.spans.flat();
      assert.ok(Math.min(...inked) >= 1 && Math.max(...inked) <= shapes.width - 2,
        `${page}: the word reaches the box's edge: ${JSON.stringify(shapes)}`);
    });
  }
  t.diagnostic(`text and box widths: ${JSON.stringify(widths)}`);
});

// The logo box as the page draws it, cut into its letters: a pixel counts as
// ink when it is nearer the white of the text than the box's lightest blue
// (#2c7be5), and touching ink pixels (diagonals too) make one shape. The rows
// under the rounded corners are left out: the header shows through there.
async function letterShapes(p) {
  const shot = await p.page.locator('.logo').screenshot();
  return p.page.evaluate(async (url) => {
    const radius = Math.ceil(parseFloat(getComputedStyle(document.querySelector('.logo')).borderTopLeftRadius));
    const image = new Image();
    image.src = url;
    await image.decode();
    const canvas = document.createElement('canvas');
    canvas.width = image.width;
    canvas.height = image.height;
    const g = canvas.getContext('2d');
    g.drawImage(image, 0, 0);
    const { data, width, height } = g.getImageData(0, 0, image.width, image.height);
    const top = radius;
    const bottom = height - radius;
    const ink = (x, y) => data[(y * width + x) * 4] > (44 + 255) / 2;
    const seen = new Uint8Array(width * height);
    const spans = [];
    for (let y = top; y < bottom; y++) {
      for (let x = 0; x < width; x++) {
        if (!ink(x, y) || seen[y * width + x]) continue;
        seen[y * width + x] = 1;
        const todo = [[x, y]];
        let [left, right] = [x, x];
        while (todo.length > 0) {
          const [cx, cy] = todo.pop();
          left = Math.min(left, cx);
          right = Math.max(right, cx);
          for (const [nx, ny] of [[cx - 1, cy - 1], [cx, cy - 1], [cx + 1, cy - 1], [cx - 1, cy], [cx + 1, cy],
            [cx - 1, cy + 1], [cx, cy + 1], [cx + 1, cy + 1]]) {
            if (nx < 0 || nx >= width || ny < top || ny >= bottom || seen[ny * width + nx] || !ink(nx, ny)) continue;
            seen[ny * width + nx] = 1;
            todo.push([nx, ny]);
          }
        }
        spans.push([left, right]);
      }
    }
    return { width, spans: spans.sort((a, b) => a[0] - b[0]) };
  }, `data:image/png;base64,${shot.toString('base64')}`);
}

test('the three progress pages share the Cancel button and the bar', async () => {
  const seen = [];
  for (const page of ['progress.html', 'copy-progress.html', 'transcribe-progress.html']) {
    await withPage(page, {}, async (p) => {
      seen.push(await p.page.evaluate(() => {
        const btn = getComputedStyle(document.querySelector('.cancel-btn'));
        const track = getComputedStyle(document.querySelector('.track'));
        const fill = getComputedStyle(document.querySelector('.fill'));
        return {
          button: [btn.padding, btn.fontSize, btn.backgroundColor, btn.border, btn.borderRadius, btn.color, btn.cursor],
          bar: [track.backgroundColor, track.boxShadow, track.overflow, fill.backgroundImage, fill.transition],
          size: [track.height, track.borderRadius, fill.borderRadius],
        };
      }));
    });
  }
  for (const one of seen) {
    assert.deepEqual(one.button, ['5px 16px', '12px', 'rgb(255, 255, 255)', '1px solid rgb(200, 200, 202)', '6px', 'rgb(29, 29, 31)', 'pointer']);
    assert.deepEqual(one.bar, ['rgb(213, 213, 219)', 'rgba(0, 0, 0, 0.1) 0px 1px 2px 0px inset', 'hidden',
      'linear-gradient(rgb(79, 163, 255), rgb(26, 115, 232))', 'width 0.25s']);
  }
  assert.deepEqual(seen.map((s) => s.size), [['12px', '6px', '6px'], ['8px', '4px', '4px'], ['12px', '6px', '6px']]);
});

describe('drag handle', () => {
  for (const page of PAGES) {
    test(page, async () => {
      await withPage(page, {}, async (p) => {
        // What the shell sees under the pointer: only the header's own surface carries the attribute.
        const hits = await p.page.evaluate(() => {
          const header = document.querySelector('header.header');
          const r = header.getBoundingClientRect();
          const centreOf = (el) => { const b = el.getBoundingClientRect(); return [b.left + b.width / 2, b.top + b.height / 2]; };
          const dragAt = ([x, y]) => document.elementFromPoint(x, y).hasAttribute('data-tolvo-drag-region');
          return {
            attribute: header.getAttribute('data-tolvo-drag-region'),
            padding: dragAt([r.left + 3, r.top + 3]),
            logo: dragAt(centreOf(header.querySelector('.logo'))),
            title: dragAt(centreOf(header.querySelector('h1'))),
            regions: document.querySelectorAll('[data-tolvo-drag-region]').length,
          };
        });
        if (page === 'index.html') {
          assert.deepEqual(hits, { attribute: null, padding: false, logo: false, title: false, regions: 0 });
        } else {
          assert.deepEqual(hits, { attribute: '', padding: true, logo: false, title: false, regions: 1 });
        }
      });
    });
  }
});

test('page texts cannot be selected by dragging the pointer', async () => {
  for (const page of JOB_PAGES.concat('index.html')) {
    await withPage(page, {}, async (p) => {
      const h1 = await p.page.locator('header.header h1').boundingBox();
      await p.page.mouse.move(h1.x + 1, h1.y + h1.height / 2);
      await p.page.mouse.down();
      await p.page.mouse.move(h1.x + h1.width - 1, h1.y + h1.height / 2, { steps: 5 });
      await p.page.mouse.up();
      assert.equal(await p.call(() => String(window.getSelection())), '', page);
    });
  }
});

describe('a long outcome line keeps its start and its end inside the window', () => {
  const deepLog = '/tmp/tolvo-run-3f9a1c7e2b/Library/Caches/com.tolvo.helper/transfer-logs/tolvo_upload_diagnostics.log';
  const hugeLog = `/tmp/${'nested-folder-of-the-job/'.repeat(16)}tolvo_upload_diagnostics.log`;
  const missing = '/tmp/tolvo-test-8c1d2e4f/work/speech/missing-interview-take-07-final-mix.wav';
  const ffmpeg = `ffmpeg exited 1: [truncated]...${'frame= 120 fps=0.0 q=-1.0 size= 0kB time=00:00:04.00 '.repeat(40)}`
    + '/media/in.mov: No such file or directory';
  const longName = `${'A007_C012_0616XY_interview_'.repeat(6)}take_07.mov`;
  // page, line id, the elements it must not touch, the events before the ending,
  // the ending, what the line starts and ends with, whether it must lose its middle
  const cases = [
    ['upload error with its log path', 'progress.html', 'sizeInfo', ['#cancelBtn', '.track'],
      [['upload:progress', { bytes_sent: 300_000, total: 1_048_576, percent: 28.6 }]],
      ['upload:done', { ok: false, message: 'HTTP 403 Forbidden', diagnostic_log_path: deepLog }],
      'Error: HTTP 403 Forbidden (log: /tmp/', 'tolvo_upload_diagnostics.log)', false],
    ['upload error with a log path too long for the window', 'progress.html', 'sizeInfo', ['#cancelBtn', '.track'],
      [['upload:progress', { bytes_sent: 300_000, total: 1_048_576, percent: 28.6 }]],
      ['upload:done', { ok: false, message: 'HTTP 403 Forbidden', diagnostic_log_path: hugeLog }],
      'Error: HTTP 403 Forbidden (log: /tmp/', '/tolvo_upload_diagnostics.log)', true],
    ['missing transcription input', 'transcribe-progress.html', 'stepLabel', ['#percentLabel', '.track', '#cancelBtn'],
      [['upload:progress', { kind: 'transcribe', stage: 'starting', percent: 0 }]],
      ['upload:done', { ok: false, status: 'error', message: `input path does not exist: ${missing}` }],
      'Error: input path does not exist: /tmp/', '/missing-interview-take-07-final-mix.wav', false],
    ['FFmpeg failure with its error output', 'transcribe-progress.html', 'stepLabel', ['#percentLabel', '.track', '#cancelBtn'],
      [['upload:progress', { kind: 'transcribe', stage: 'extracting_audio', percent: 0 }]],
      ['upload:done', { ok: false, status: 'error', message: ffmpeg }],
      'Error: ffmpeg exited 1: ', '/media/in.mov: No such file or directory', true],
    ['copy failure on a long file name', 'copy-progress.html', 'elapsed', ['#cancelBtn', '.track', '.bar-caption', '.grid'],
      [['copy:progress', { files_done: 1, files_total: 3, bytes_done: 10, bytes_total: 30, current_file: longName, method: 'upload' }]],
      ['copy:done', { ok: false, message: `HTTP 403 on upload of ${longName}`, details: {} }],
      'Error: HTTP 403 on upload of A007_', '_take_07.mov', false],
  ];
  for (const [name, page, id, others, events, [doneEvent, done], start, end, cut] of cases) {
    test(name, async () => {
      await withPage(page, {}, async (p) => {
        for (const [event, payload] of events) await p.emit(event, payload);
        await p.emit(doneEvent, done);
        const whole = `Error: ${done.message}${done.diagnostic_log_path ? ` (log: ${done.diagnostic_log_path})` : ''}`;
        const seen = await p.page.evaluate(([lineId, near]) => {
          const line = document.getElementById(lineId);
          const box = (e) => { const r = e.getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom]; };
          const range = document.createRange();
          range.selectNodeContents(line);
          const area = document.querySelector('.body');
          return {
            text: line.textContent,
            title: line.getAttribute('title'),
            line: box(line),
            glyphs: [...range.getClientRects()].map((r) => [r.left, r.top, r.right, r.bottom]),
            overflow: [line.scrollWidth - line.clientWidth, line.scrollHeight - line.clientHeight],
            others: near.flatMap((sel) => [...document.querySelectorAll(sel)].map((e) => [sel, box(e)])),
            floor: innerHeight - parseFloat(getComputedStyle(area).paddingBottom),
            lastRow: box(area.lastElementChild)[3],
            right: innerWidth,
            select: getComputedStyle(line).userSelect,
          };
        }, [id, others]);
        assert.ok(seen.text.startsWith(start), `starts: ${seen.text}`);
        assert.ok(seen.text.endsWith(end), `ends: ${seen.text}`);
        if (cut) {
          assert.ok(seen.text.includes('…') && seen.text.length < whole.length, `shortened in the middle: ${seen.text}`);
          assert.equal(seen.title, whole, 'the whole text is the tooltip');
        } else {
          assert.equal(seen.text, whole, 'shown whole, wrapped');
        }
        assert.deepEqual(seen.overflow, [0, 0], 'nothing of the text is clipped');
        assert.ok(seen.lastRow <= seen.floor + 0.5, `the last row ends at ${seen.lastRow}, above ${seen.floor}`);
        const [l, t, r, b] = seen.line;
        assert.ok(l >= 0 && r <= seen.right && b <= seen.floor + 0.5, `line ${seen.line} inside the window`);
        for (const [gl, gt, gr, gb] of seen.glyphs) {
          assert.ok(gl >= l - 0.5 && gr <= r + 0.5 && gt >= t - 0.5 && gb <= b + 0.5, `text ${[gl, gt, gr, gb]} inside ${seen.line}`);
        }
        for (const [sel, [ol, ot, or, ob]] of seen.others) {
          assert.ok(r <= ol || l >= or || b <= ot || t >= ob, `the line ${seen.line} overlaps ${sel} ${[ol, ot, or, ob]}`);
        }
        assert.equal(seen.select, 'text', 'the line can be selected');
        await p.screenshot(`long-outcome-${name.replaceAll(' ', '-')}`);
        // Copying the line takes the whole text, also when the window shows it shortened.
        const copied = await p.page.evaluate((lineId) => {
          const range = document.createRange();
          range.selectNodeContents(document.getElementById(lineId));
          getSelection().removeAllRanges();
          getSelection().addRange(range);
          const data = new DataTransfer();
          document.dispatchEvent(new ClipboardEvent('copy', { clipboardData: data, bubbles: true, cancelable: true }));
          return data.getData('text/plain') || String(getSelection());
        }, id);
        assert.equal(copied, whole);
      });
    });
  }
});

test('the three progress pages fit their outcome line alike, word for word', () => {
  const fitting = (file) => {
    const source = readFileSync(join(UI_DIR, file), 'utf8');
    const match = source.match(/\/\/ The line that tells how the job went[\s\S]*?\n\}\);\n/);
    assert.ok(match, `the line fitting in ${file}`);
    return match[0];
  };
  assert.equal(fitting('transcribe-progress.html'), fitting('progress.html'));
  assert.equal(fitting('copy-progress.html'), fitting('progress.html'));
});
