// The copy progress page of the "copy" window: batch copy, clone and move.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { INJECTION, assertNoInjection, steps, useBrowser, withPage } from './harness.mjs';

const PAGE = 'copy-progress.html';
const GREY = 'rgb(174, 174, 178)';
const RED = 'rgb(214, 54, 56)';
const T0 = Date.UTC(2026, 5, 16, 9, 0, 0);

useBrowser();

const label = (operation_label) => ({
  invoke: { get_upload_info: { result: { filename: '', operation_label, file_size: 0, model: '', started_at_ms: 0 } } },
});

const COUNTERS = ['currentFile', 'transferred', 'fileCount', 'serverSideCopies', 'methodLabel', 'filePct', 'bytesPct', 'elapsed'];

async function view(p) {
  return {
    ...(await p.texts(COUNTERS)),
    fileWidth: await p.inlineWidth('fileFill'),
    bytesWidth: await p.inlineWidth('bytesFill'),
  };
}

function progress(fields) {
  return {
    files_done: 0, files_total: 0, bytes_done: 0, bytes_total: 0,
    current_file: 'a.mov', method: 'upload', server_side_copies: 0, ...fields,
  };
}

describe('start-up', () => {
  test('first texts, clock running before the listeners are confirmed, label asked last', async () => {
    await withPage(PAGE, { clockAt: T0, plan: { listen: { 'copy:progress': { hold: true } } } }, async (p) => {
      assert.deepEqual(await view(p), {
        currentFile: 'Preparing…', transferred: '0 B / 0 B', fileCount: '0 / 0', serverSideCopies: '0',
        methodLabel: '-', filePct: '0%', bytesPct: '0%', elapsed: '0:00 elapsed', fileWidth: '', bytesWidth: '',
      });
      assert.deepEqual(await p.texts(['operationLabel', 'cancelBtn']), { operationLabel: 'Copying', cancelBtn: 'Cancel' });
      assert.equal(await p.title(), 'Copying…');

      await p.page.clock.runFor(5000);
      assert.equal(await p.text('elapsed'), '0:05 elapsed');
      assert.deepEqual(steps(await p.log()), ['listen:copy:progress']);

      await p.settle('copy:progress', { result: undefined });
      assert.deepEqual(steps(await p.log()), ['listen:copy:progress', 'listen:copy:done', 'invoke:get_upload_info']);
    });
  });

  const labels = [
    ['Copying 1 file', 'Copying 1 file', 'Copying 1 file…'],
    ['Cloning files', 'Cloning files', 'Cloning files…'],
    ['Moving 1 file', 'Moving 1 file', 'Moving 1 file…'],
    ['', 'Copying', 'Copying…'],
  ];
  for (const [given, heading, title] of labels) {
    test(`label "${given}"`, async () => {
      await withPage(PAGE, { plan: label(given) }, async (p) => {
        assert.deepEqual([await p.text('operationLabel'), await p.title()], [heading, title]);
      });
    });
  }

  test('a failed label request keeps the default label and the page working', async () => {
    await withPage(PAGE, { plan: { invoke: { get_upload_info: { error: 'Command get_upload_info not found' } } } }, async (p) => {
      assert.deepEqual([await p.text('operationLabel'), await p.title()], ['Copying', 'Copying…']);
      await p.emit('copy:progress', progress({ files_total: 2 }));
      assert.equal(await p.text('fileCount'), '0 / 2');
    });
  });
});

describe('progress', () => {
  // payload fields -> expected subset of the view
  const cases = [
    ['first operation starting', { files_total: 3, bytes_total: 3_145_728 },
      { transferred: '0 B / 3.0 MB', fileCount: '0 / 3', filePct: '0%', fileWidth: '0%', bytesPct: '0%', bytesWidth: '0%', currentFile: 'a.mov', methodLabel: 'upload' }],
    ['2 of 3 files', { files_done: 2, files_total: 3, bytes_done: 1024, bytes_total: 2048 },
      { fileCount: '2 / 3', filePct: '67%', fileWidth: '66.7%', transferred: '1.0 KB / 2.0 KB', bytesPct: '50%', bytesWidth: '50%' }],
    ['199 of 200 files', { files_done: 199, files_total: 200 }, { fileCount: '199 / 200', filePct: '100%', fileWidth: '99.5%' }],
    ['no expected total', { files_done: 1, files_total: 4, bytes_done: 12_582_912, bytes_total: 0 },
      { transferred: '12.0 MB', bytesPct: '0%', bytesWidth: '0%' }],
    ['more bytes than expected', { bytes_done: 3000, bytes_total: 2000 },
      { transferred: '2.9 KB / 2.0 KB', bytesPct: '100%', bytesWidth: '100%' }],
    ['server-side clone with a total', { files_done: 1, files_total: 2, bytes_total: 5_000_000_000_000, method: 'server', server_side_copies: 1 },
      { transferred: '0 B / 4656.61 GB', bytesPct: '0%', methodLabel: 'server', serverSideCopies: '1' }],
    ['binary unit boundaries', { bytes_done: 1_048_575, bytes_total: 1_073_741_824 },
      { transferred: '1024.0 KB / 1.00 GB', bytesPct: '0%', bytesWidth: '0.1%' }],
    ['missing and null numbers count as 0', { files_done: null, files_total: undefined, bytes_done: null, bytes_total: null },
      { fileCount: '0', transferred: '0 B', filePct: '0%', fileWidth: '0%' }],
    ['files without a total', { files_done: 5, files_total: 0 }, { fileCount: '5', filePct: '0%' }],
  ];
  for (const [name, fields, expected] of cases) {
    test(name, async () => {
      await withPage(PAGE, {}, async (p) => {
        await p.emit('copy:progress', progress(fields));
        const v = await view(p);
        const shown = Object.fromEntries(Object.keys(expected).map((k) => [k, v[k]]));
        assert.deepEqual(shown, expected);
      });
    });
  }

  test('empty or missing name, method and server count keep what was shown', async () => {
    await withPage(PAGE, {}, async (p) => {
      await p.emit('copy:progress', { files_total: 2, current_file: '', method: '' });
      assert.deepEqual(await p.texts(['currentFile', 'methodLabel', 'serverSideCopies']),
        { currentFile: 'Preparing…', methodLabel: '-', serverSideCopies: '0' });
      await p.emit('copy:progress', progress({ current_file: 'one.mov', method: 'stream', server_side_copies: 3 }));
      await p.emit('copy:progress', { files_done: 1, current_file: '', server_side_copies: null });
      assert.deepEqual(await p.texts(['currentFile', 'methodLabel', 'serverSideCopies']),
        { currentFile: 'one.mov', methodLabel: 'stream', serverSideCopies: '3' });
    });
  });
});

describe('endings', () => {
  test('success fills both bars, shows the final counts twice and stops the clock', async () => {
    await withPage(PAGE, { clockAt: T0 }, async (p) => {
      await p.emit('copy:progress', progress({ files_done: 1, files_total: 2, bytes_total: 0, bytes_done: 500, method: 'server', server_side_copies: 1 }));
      await p.page.clock.runFor(7000);
      await p.emit('copy:done', { ok: true, files_copied: 2, bytes_transferred: 12_582_912, server_side_copies: 2 });
      const done = {
        currentFile: '', transferred: '12.0 MB / 12.0 MB', fileCount: '2 / 2', serverSideCopies: '1', methodLabel: 'server',
        filePct: '100%', bytesPct: '100%', elapsed: '0:07 elapsed  \u2713 Done', fileWidth: '100%', bytesWidth: '100%',
      };
      assert.deepEqual(await view(p), done);
      assert.equal(await p.call(() => cancelBtn.disabled), true);
      await p.page.clock.runFor(5000);
      assert.equal(await p.text('elapsed'), '0:07 elapsed  \u2713 Done');
      assert.match((await p.style('fileFill', ['background-image']))['background-image'], /linear-gradient/);
    });
  });

  test('a job without operations ends at 0 / 0 with full bars', async () => {
    await withPage(PAGE, {}, async (p) => {
      await p.emit('copy:done', { ok: true, files_copied: 0, bytes_transferred: 0 });
      const v = await view(p);
      assert.deepEqual([v.fileCount, v.transferred, v.fileWidth, v.bytesWidth], ['0 / 0', '0 B / 0 B', '100%', '100%']);
    });
  });

  // done payload -> clock text, fill colour; bars and counters keep their last values
  const failures = [
    [{ ok: false, message: 'cancelled', details: { message: 'cancelled' } }, 'Cancelled', GREY],
    [{ ok: false, message: 'move cancelled: source files not deleted', files_copied: 2, bytes_transferred: 10, server_side_copies: 2 },
      'Error: move cancelled: source files not deleted', RED],
    [{ ok: false, message: 'HTTP 404 on GET of b.mov', details: {} }, 'Error: HTTP 404 on GET of b.mov', RED],
    [{ ok: false }, 'Error: unknown error', RED],
    [{ message: '' }, 'Error: unknown error', RED],
  ];
  for (const [payload, clock, colour] of failures) {
    test(clock, async () => {
      await withPage(PAGE, {}, async (p) => {
        await p.emit('copy:progress', progress({ files_done: 1, files_total: 3, bytes_done: 1024, bytes_total: 4096 }));
        const before = await view(p);
        await p.emit('copy:done', payload);
        assert.deepEqual(await view(p), { ...before, currentFile: '', elapsed: clock });
        for (const id of ['fileFill', 'bytesFill']) {
          assert.deepEqual(await p.style(id, ['background-color', 'background-image']),
            { 'background-color': colour, 'background-image': 'none' });
        }
        assert.equal(await p.call(() => cancelBtn.disabled), true);
      });
    });
  }
});

describe('elapsed clock', () => {
  test('formats', async () => {
    await withPage(PAGE, {}, async (p) => {
      const table = [
        [0, '0:00 elapsed'], [999, '0:00 elapsed'], [5000, '0:05 elapsed'], [599_000, '9:59 elapsed'],
        [754_000, '12:34 elapsed'], [3_599_999, '59:59 elapsed'], [3_600_000, '1:00:00 elapsed'],
        [3_661_000, '1:01:01 elapsed'], [-5000, '0:00 elapsed'],
      ];
      const shown = await p.page.evaluate((ms) => ms.map((m) => fmtElapsed(m)), table.map(([m]) => m));
      assert.deepEqual(shown, table.map(([, s]) => s));
    });
  });

  test('ticks every second from page load, switches to hours, and never goes below zero', async () => {
    await withPage(PAGE, { clockAt: T0 }, async (p) => {
      await p.page.clock.runFor(59_000);
      assert.equal(await p.text('elapsed'), '0:59 elapsed');
      await p.page.clock.runFor(3_600_000 - 59_000);
      assert.equal(await p.text('elapsed'), '1:00:00 elapsed');
      await p.page.clock.setSystemTime(T0 - 30_000);
      await p.page.clock.runFor(1000);
      assert.equal(await p.text('elapsed'), '0:00 elapsed');
    });
  });
});

describe('cancel', () => {
  test('one click asks once; the name of a later event replaces the cancelling text', async () => {
    await withPage(PAGE, {}, async (p) => {
      await p.page.click('#cancelBtn');
      assert.deepEqual(await p.texts(['currentFile', 'cancelBtn']), { currentFile: 'Cancelling…', cancelBtn: 'Cancelling…' });
      assert.equal(await p.call(() => cancelBtn.disabled), true);
      await p.call(() => doCancel());
      assert.deepEqual(await p.invoked('cancel_upload'), [null]);

      await p.emit('copy:progress', progress({ current_file: 'next.mov', files_total: 2 }));
      assert.deepEqual(await p.texts(['currentFile', 'cancelBtn']), { currentFile: 'next.mov', cancelBtn: 'Cancelling…' });
      await p.emit('copy:done', { ok: false, message: 'cancelled' });
      assert.equal(await p.text('elapsed'), 'Cancelled');
    });
  });

  test('a failing cancel command leaves the button disabled', async () => {
    await withPage(PAGE, { plan: { invoke: { cancel_upload: { error: 'no' } } } }, async (p) => {
      await p.page.click('#cancelBtn');
      await p.flush();
      assert.deepEqual(await p.call(() => [cancelBtn.disabled, cancelBtn.textContent]), [true, 'Cancelling…']);
    });
  });
});

test('outside texts with markup show as text', async () => {
  await withPage(PAGE, { plan: label(INJECTION) }, async (p) => {
    await p.emit('copy:progress', progress({ current_file: INJECTION, method: INJECTION }));
    assert.deepEqual(await p.texts(['operationLabel', 'currentFile', 'methodLabel']),
      { operationLabel: INJECTION, currentFile: INJECTION, methodLabel: INJECTION });
    await p.emit('copy:done', { ok: false, message: INJECTION });
    assert.equal(await p.text('elapsed'), `Error: ${INJECTION}`);
    await assertNoInjection(p);
  });
});

describe('screenshots', () => {
  const long = 'projects/2026/june/shoot_day_03/camera_A/A003_C017_0616XY_001_really_long_name.mov';
  const shots = [
    ['loading', { invoke: { get_upload_info: { never: true } } }, 0, []],
    ['copy-running', label('Copying files'), 73_000,
      [['copy:progress', progress({ files_done: 2, files_total: 7, bytes_done: 301_989_888, bytes_total: 1_610_612_736, current_file: long, method: 'download' })]]],
    ['clone-running', label('Cloning files'), 4_000_000,
      [['copy:progress', progress({ files_done: 12, files_total: 40, bytes_done: 52_428_800, bytes_total: 209_715_200, current_file: 'B001_C002.mov', method: 'server', server_side_copies: 11 })]]],
    ['done', label('Moving files'), 12_000,
      [['copy:progress', progress({ files_done: 2, files_total: 3, bytes_done: 2048, bytes_total: 3072 })],
        ['copy:done', { ok: true, files_copied: 3, bytes_transferred: 3072 }]]],
    ['cancelled', label('Copying 1 file'), 3_000,
      [['copy:progress', progress({ files_total: 1, bytes_done: 1024, bytes_total: 4096 })], ['copy:done', { ok: false, message: 'cancelled' }]]],
    ['declined', label('Moving files'), 9_000,
      [['copy:progress', progress({ files_done: 3, files_total: 3, bytes_done: 3072, bytes_total: 3072 })],
        ['copy:done', { ok: false, message: 'move cancelled: source files not deleted' }]]],
    ['error', label('Copying files'), 9_000,
      [['copy:progress', progress({ files_done: 1, files_total: 3, bytes_done: 1024, bytes_total: 3072, current_file: long })],
        ['copy:done', { ok: false, message: `HTTP 403 on upload of ${long}` }]]],
  ];
  for (const [name, plan, ms, events] of shots) {
    test(name, async () => {
      await withPage(PAGE, { plan, clockAt: T0 }, async (p) => {
        await p.page.clock.runFor(ms);
        for (const [event, payload] of events) await p.emit(event, payload);
        await p.screenshot(name);
      });
    });
  }
});
