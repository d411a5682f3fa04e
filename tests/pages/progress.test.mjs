// The job progress page of the "upload" window: uploads, downloads,
// transcodes and tool installs.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { INJECTION, assertNoInjection, steps, useBrowser, withPage } from './harness.mjs';

const PAGE = 'progress.html';
const GREY = 'rgb(174, 174, 178)';
const RED = 'rgb(214, 54, 56)';

useBrowser();

function info(operation_label, filename, file_size = 0) {
  return { invoke: { get_upload_info: { result: { filename, operation_label, file_size, model: '', started_at_ms: 0 } } } };
}

async function view(p) {
  return {
    ...(await p.texts(['operationLabel', 'filename', 'sizeInfo', 'cancelBtn'])),
    title: await p.title(),
    width: await p.inlineWidth('fill'),
  };
}

describe('start-up', () => {
  test('first texts stay while the state is not answered, asked only after both listeners', async () => {
    await withPage(PAGE, { plan: { listen: { 'upload:done': { hold: true } } } }, async (p) => {
      const first = {
        operationLabel: 'Uploading', filename: 'Preparing…', sizeInfo: 'Connecting…', cancelBtn: 'Cancel',
        title: 'Transfer…', width: '',
      };
      assert.deepEqual(await view(p), first);
      assert.deepEqual(steps(await p.log()), ['listen:upload:progress', 'listen:upload:done']);
      assert.equal(await p.call(() => document.getElementById('cancelBtn').disabled), false);

      await p.setRule('invoke', 'get_upload_info', { never: true });
      await p.settle('upload:done', { result: undefined });
      assert.deepEqual(steps(await p.log()),
        ['listen:upload:progress', 'listen:upload:done', 'invoke:get_upload_info']);
      assert.deepEqual(await view(p), first);
    });
  });

  test('a refused listener registration stops start-up before the state is asked for', async () => {
    await withPage(PAGE, { plan: { listen: { 'upload:progress': { error: 'Command plugin:event|listen not allowed by ACL' } } } }, async (p) => {
      assert.deepEqual(steps(await p.log()), ['listen:upload:progress']);
      assert.equal(await p.text('sizeInfo'), 'Connecting…');
    });
  });

  // One row per job of the window: heading, name line, title and the first status line.
  const jobs = [
    ['upload', info('Uploading', 'clip.mov', 5_000_000), ['Uploading', 'clip.mov', 'Uploading…', '0 B / 4.8 MB  (0%)']],
    ['download', info('Downloading', 'big.mxf', 3 * 1073741824), ['Downloading', 'big.mxf', 'Downloading…', '0 B / 3.00 GB  (0%)']],
    ['upload of unknown size', info('Uploading', 'x.bin', 0), ['Uploading', 'x.bin', 'Uploading…', 'Connecting…']],
    ['transcode', info('Transcoding', 'out.mp4'), ['Transcoding', 'out.mp4', 'Transcoding…', '0%']],
    ['advanced transcode', info('Transcoding', '3 outputs'), ['Transcoding', '3 outputs', 'Transcoding…', '0%']],
    ['FFmpeg tools install', info('Installing', 'FFmpeg / FFprobe / FFplay'),
      ['Installing', 'FFmpeg / FFprobe / FFplay', 'Installing…', 'Preparing installation…']],
    ['whisper tool install', info('Installing', 'whisper-cli'), ['Installing', 'whisper-cli', 'Installing…', 'Preparing installation…']],
    ['whisper model install', info('Downloading', 'Whisper model: base.en', 147_951_465),
      ['Downloading', 'Whisper model: base.en', 'Downloading…', '0 B / 141.1 MB  (0%)']],
    ['empty name and label', info('', '', 2048), ['Uploading', 'Preparing…', 'Transfer…', '0 B / 2.0 KB  (0%)']],
    ['failed state request', { invoke: { get_upload_info: { error: 'boom' } } }, ['Uploading', 'Preparing…', 'Transfer…', 'Connecting…']],
  ];
  for (const [name, plan, [heading, filename, title, status]] of jobs) {
    test(`state of a ${name}`, async () => {
      await withPage(PAGE, { plan }, async (p) => {
        const v = await view(p);
        assert.deepEqual([v.operationLabel, v.filename, v.title, v.sizeInfo], [heading, filename, title, status]);
      });
    });
  }

  test('a state answer that comes after the first progress still writes the first status line', async () => {
    await withPage(PAGE, { plan: { invoke: { get_upload_info: { hold: true } } } }, async (p) => {
      await p.emit('upload:progress', { bytes_sent: 4096, total: 8192, percent: 50 });
      assert.equal(await p.text('sizeInfo'), '4.0 KB / 8.0 KB  (50%)');
      await p.settle('get_upload_info', { result: { filename: 'a.mov', operation_label: 'Uploading', file_size: 8192 } });
      assert.equal(await p.text('sizeInfo'), '0 B / 8.0 KB  (0%)');
      assert.equal(await p.inlineWidth('fill'), '50%');
    });
  });
});

describe('progress', () => {
  // payload -> bar width, status line
  const cases = [
    ['byte transfer', { bytes_sent: 1536, total: 1048576, percent: 0.146484375 }, '0%', '1.5 KB / 1.0 MB  (0%)'],
    ['byte transfer, half-way', { bytes_sent: 524288, total: 1048576, percent: 50 }, '50%', '512.0 KB / 1.0 MB  (50%)'],
    ['byte transfer rounds halves up', { bytes_sent: 1, total: 2, percent: 62.5 }, '63%', '1 B / 2 B  (63%)'],
    ['more bytes than announced', { bytes_sent: 3000, total: 2000, percent: 150 }, '100%', '2.9 KB / 2.0 KB  (100%)'],
    ['unknown total', { bytes_sent: 12_582_912, total: 0, percent: 0 }, '0%', '12.0 MB transferred'],
    ['unknown kind counts as a transfer', { kind: 'mystery', bytes_sent: 1023, total: 1024, percent: 99.90234375 }, '100%', '1023 B / 1.0 KB  (100%)'],
    ['transcode', { kind: 'transcode', percent: 42.5, bytes_sent: 43, total: 100, fps: '29.97', speed: '1.5x' }, '43%', '43%  (29.97 fps, 1.5x)'],
    ['transcode without fps and speed', { kind: 'transcode', percent: 7.2 }, '7%', '7%  (0 fps, 0x)'],
    ['transcode with empty fps and speed', { kind: 'transcode', percent: 10, fps: '', speed: '' }, '10%', '10%  (0 fps, 0x)'],
    ['transcode below 0', { kind: 'transcode', percent: -3 }, '0%', '0%  (0 fps, 0x)'],
    ['transcode above 100', { kind: 'transcode', percent: 180, fps: '25', speed: '2x' }, '100%', '100%  (25 fps, 2x)'],
    ['transcode without percent', { kind: 'transcode', percent: null }, '0%', '0%  (0 fps, 0x)'],
    ['install step', { kind: 'install', percent: 56, bytes_sent: 56, total: 100, step: 'Resolving installed binaries' }, '56%', '56%  (Resolving installed binaries)'],
    ['install without step', { kind: 'install', percent: 3 }, '3%', '3%  (Installing tools)'],
  ];
  for (const [name, payload, width, status] of cases) {
    test(name, async () => {
      await withPage(PAGE, { plan: info('Uploading', 'f') }, async (p) => {
        await p.emit('upload:progress', payload);
        assert.deepEqual([await p.inlineWidth('fill'), await p.text('sizeInfo')], [width, status]);
      });
    });
  }

  test('every event rewrites bar and status in arrival order, also downwards', async () => {
    await withPage(PAGE, { plan: info('Transcoding', 'out.mp4') }, async (p) => {
      await p.emit('upload:progress', { kind: 'transcode', percent: 80, fps: '30', speed: '2x' });
      await p.emit('upload:progress', { kind: 'transcode', percent: 20, fps: '31', speed: '1x' });
      assert.deepEqual([await p.inlineWidth('fill'), await p.text('sizeInfo')], ['20%', '20%  (31 fps, 1x)']);
    });
  });

  test('byte sizes in binary units, the unit chosen before rounding', async () => {
    await withPage(PAGE, {}, async (p) => {
      const table = [
        [0, '0 B'], [1023, '1023 B'], [1024, '1.0 KB'], [1536, '1.5 KB'], [1048575, '1024.0 KB'],
        [1048576, '1.0 MB'], [1073741823, '1024.0 MB'], [1073741824, '1.00 GB'], [5_000_000_000_000, '4656.61 GB'],
      ];
      const shown = await p.page.evaluate((ns) => ns.map((n) => fmtBytes(n)), table.map(([n]) => n));
      assert.deepEqual(shown, table.map(([, s]) => s));
    });
  });
});

describe('endings', () => {
  // label, done payload -> status line, fill colour (null: the blue gradient), bar width
  const cases = [
    ['Uploading', { ok: true, diagnostic_id: 'd', diagnostic_log_path: '/tmp/l' }, 'Upload complete', null, '100%'],
    ['Downloading', { ok: true, path: '/x', size_bytes: 9 }, 'Download complete', null, '100%'],
    ['Transcoding', { ok: true, status: 'done' }, 'Transcode complete', null, '100%'],
    ['Installing', { ok: true, status: 'done', message: 'FFmpeg tools installed' }, 'Installation complete', null, '100%'],
    ['Uploading', { ok: false, message: 'cancelled', details: { message: 'cancelled' }, diagnostic_log_path: '/tmp/l' }, 'Cancelled', GREY, '40%'],
    ['Uploading', { ok: false, message: 'HTTP 403 Forbidden', diagnostic_log_path: '/tmp/tolvo_upload_diagnostics.log' },
      'Error: HTTP 403 Forbidden (log: /tmp/tolvo_upload_diagnostics.log)', RED, '40%'],
    ['Transcoding', { ok: false, status: 'error', message: 'FFmpeg exited with non-zero status' },
      'Error: FFmpeg exited with non-zero status', RED, '40%'],
    ['Uploading', { ok: false, message: '', diagnostic_log_path: '' }, 'Error: unknown error', RED, '40%'],
    ['Uploading', { message: 'no ok key' }, 'Error: no ok key', RED, '40%'],
    ['Uploading', {}, 'Error: unknown error', RED, '40%'],
  ];
  for (const [label, payload, status, colour, width] of cases) {
    test(`${label}: ${status}`, async () => {
      await withPage(PAGE, { plan: info(label, 'f') }, async (p) => {
        await p.emit('upload:progress', { kind: label === 'Transcoding' ? 'transcode' : undefined, bytes_sent: 40, total: 100, percent: 40 });
        await p.emit('upload:done', payload);
        assert.equal(await p.text('sizeInfo'), status);
        assert.equal(await p.inlineWidth('fill'), width);
        const fill = await p.style('fill', ['background-color', 'background-image']);
        if (colour === null) {
          assert.match(fill['background-image'], /linear-gradient/);
        } else {
          assert.deepEqual(fill, { 'background-color': colour, 'background-image': 'none' });
        }
        assert.deepEqual(await p.call(() => [cancelBtn.disabled, cancelBtn.textContent]), [true, 'Cancel']);
      });
    });
  }

  test('a failed state request leaves the upload texts for the ending', async () => {
    await withPage(PAGE, { plan: { invoke: { get_upload_info: { error: 'x' } } } }, async (p) => {
      await p.emit('upload:done', { ok: true });
      assert.equal(await p.text('sizeInfo'), 'Upload complete');
    });
  });

  test('a state answer after the ending does not hide the outcome', async () => {
    await withPage(PAGE, { plan: { invoke: { get_upload_info: { hold: true } } } }, async (p) => {
      await p.emit('upload:done', { ok: false, message: 'HTTP 500 on upload of a' });
      await p.settle('get_upload_info', { result: { filename: 'a', operation_label: 'Uploading', file_size: 10 } });
      assert.equal(await p.text('sizeInfo'), 'Error: HTTP 500 on upload of a');
      assert.equal(await p.text('filename'), 'a');
    });
  });
});

describe('cancel', () => {
  test('Cancel asks once, later progress still shows, the ending is grey', async () => {
    await withPage(PAGE, { plan: info('Uploading', 'clip.mov', 10_000) }, async (p) => {
      await p.page.click('#cancelBtn');
      assert.deepEqual(await p.texts(['sizeInfo', 'cancelBtn']), { sizeInfo: 'Cancelling…', cancelBtn: 'Cancelling…' });
      assert.equal(await p.call(() => cancelBtn.disabled), true);
      assert.deepEqual(await p.invoked('cancel_upload'), [null]);

      await p.emit('upload:progress', { bytes_sent: 4096, total: 10_000, percent: 40.96 });
      assert.deepEqual(await p.texts(['sizeInfo', 'cancelBtn']), { sizeInfo: '4.0 KB / 9.8 KB  (41%)', cancelBtn: 'Cancelling…' });

      await p.emit('upload:done', { ok: false, message: 'cancelled' });
      assert.deepEqual(await p.texts(['sizeInfo', 'cancelBtn']), { sizeInfo: 'Cancelled', cancelBtn: 'Cancelling…' });
      assert.equal((await p.style('fill', ['background-color']))['background-color'], GREY);
    });
  });

  test('a failing or never answered cancel command changes nothing more', async () => {
    for (const rule of [{ error: 'Command cancel_upload not found' }, { never: true }]) {
      await withPage(PAGE, { plan: { invoke: { cancel_upload: rule } } }, async (p) => {
        await p.page.click('#cancelBtn');
        await p.flush();
        assert.equal(await p.text('sizeInfo'), 'Cancelling…');
        await p.emit('upload:done', { ok: true });
        assert.equal(await p.text('sizeInfo'), 'Upload complete');
      });
    }
  });
});

test('outside texts with markup show as text', async () => {
  await withPage(PAGE, { plan: info(INJECTION, INJECTION, 1) }, async (p) => {
    await p.emit('upload:progress', { kind: 'install', percent: 5, step: INJECTION });
    assert.equal(await p.text('sizeInfo'), `5%  (${INJECTION})`);
    await p.emit('upload:done', { ok: false, message: INJECTION, diagnostic_log_path: INJECTION });
    assert.deepEqual(await p.texts(['operationLabel', 'filename', 'sizeInfo']), {
      operationLabel: INJECTION, filename: INJECTION, sizeInfo: `Error: ${INJECTION} (log: ${INJECTION})`,
    });
    assert.equal(await p.title(), `${INJECTION}…`);
    await assertNoInjection(p);
  });
});

describe('screenshots', () => {
  const long = 'A_really_long_camera_original_file_name_from_the_shoot_day_03_take_17.mov';
  const shots = [
    ['loading', { invoke: { get_upload_info: { never: true } } }, []],
    ['upload-running', info('Uploading', long, 734_003_200),
      [['upload:progress', { bytes_sent: 301_989_888, total: 734_003_200, percent: 41.14 }]]],
    ['transcode-running', info('Transcoding', 'interview_final.mp4'),
      [['upload:progress', { kind: 'transcode', percent: 63.2, fps: '118.5', speed: '4.73x' }]]],
    ['install-running', info('Installing', 'FFmpeg / FFprobe / FFplay'),
      [['upload:progress', { kind: 'install', percent: 52, step: 'Downloading FFprobe' }]]],
    ['download-done', info('Downloading', 'clip.mov', 1_048_576),
      [['upload:progress', { bytes_sent: 1_048_576, total: 1_048_576, percent: 100 }], ['upload:done', { ok: true }]]],
    ['cancelled', info('Uploading', 'clip.mov', 1_048_576),
      [['upload:progress', { bytes_sent: 300_000, total: 1_048_576, percent: 28.6 }], ['upload:done', { ok: false, message: 'cancelled' }]]],
    ['error', info('Uploading', 'clip.mov', 1_048_576),
      [['upload:progress', { bytes_sent: 300_000, total: 1_048_576, percent: 28.6 }],
        ['upload:done', { ok: false, message: 'HTTP 403 on upload of clip.mov', diagnostic_log_path: '/var/folders/xy/T/tolvo_upload_diagnostics.log' }]]],
  ];
  for (const [label, plan, events] of shots) {
    test(label, async () => {
      await withPage(PAGE, { plan }, async (p) => {
        for (const [event, payload] of events) await p.emit(event, payload);
        await p.screenshot(label);
      });
    });
  }
});
