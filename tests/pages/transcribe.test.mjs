// The transcription progress page of the "transcribe" window.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { INJECTION, assertNoInjection, steps, useBrowser, withPage } from './harness.mjs';

const PAGE = 'transcribe-progress.html';
const GREY = 'rgb(174, 174, 178)';
const RED = 'rgb(214, 54, 56)';
const T0 = Date.UTC(2026, 5, 16, 9, 0, 0);

useBrowser();

const info = (fields) => ({
  invoke: {
    get_upload_info: {
      result: { filename: 'interview.wav', operation_label: 'Transcribing', file_size: 0, model: 'base.en', started_at_ms: T0, ...fields },
    },
  },
});

const transcribe = (fields) => ({ kind: 'transcribe', job_id: 'j1', language_detected: null, ...fields });

async function view(p) {
  return {
    ...(await p.texts(['filename', 'metaLine', 'stepLabel', 'percentLabel', 'cancelBtn'])),
    width: await p.inlineWidth('fill'),
  };
}

describe('start-up', () => {
  test('first texts stay until the state arrives, asked only after both listeners', async () => {
    await withPage(PAGE, { clockAt: T0, plan: { listen: { 'upload:done': { hold: true } } } }, async (p) => {
      const first = { filename: 'Preparing…', metaLine: '—', stepLabel: 'Starting', percentLabel: '0%', cancelBtn: 'Cancel', width: '' };
      assert.deepEqual(await view(p), first);
      assert.equal(await p.title(), 'Transcribing…');
      assert.deepEqual(steps(await p.log()), ['listen:upload:progress', 'listen:upload:done']);

      await p.setRule('invoke', 'get_upload_info', { never: true });
      await p.settle('upload:done', { result: undefined });
      assert.deepEqual(steps(await p.log()), ['listen:upload:progress', 'listen:upload:done', 'invoke:get_upload_info']);
      await p.page.clock.runFor(3000);
      assert.deepEqual(await view(p), first);
    });
  });

  test('the state fills name, title and a meta line that ticks every second', async () => {
    await withPage(PAGE, { clockAt: T0, plan: info({ started_at_ms: T0 - 65_000 }) }, async (p) => {
      assert.equal(await p.text('filename'), 'interview.wav');
      assert.equal(await p.title(), 'Transcribing interview.wav');
      assert.equal(await p.text('metaLine'), 'base.en  \u00b7  elapsed 01:05');
      await p.page.clock.runFor(1000);
      assert.equal(await p.text('metaLine'), 'base.en  \u00b7  elapsed 01:06');
    });
  });

  // started_at_ms relative to the page's clock, model -> meta line at load
  const metas = [
    ['no model', { model: '', started_at_ms: T0 - 5000 }, 'elapsed 00:05'],
    ['start time not set counts from page load', { started_at_ms: 0 }, 'base.en  \u00b7  elapsed 00:00'],
    ['start time in the future', { started_at_ms: T0 + 60_000 }, 'base.en  \u00b7  elapsed 00:00'],
    ['one hour', { started_at_ms: T0 - 3_600_000 }, 'base.en  \u00b7  elapsed 60:00'],
    ['minutes are not carried into hours', { started_at_ms: T0 - 7_507_000 }, 'base.en  \u00b7  elapsed 125:07'],
  ];
  for (const [name, fields, meta] of metas) {
    test(name, async () => {
      await withPage(PAGE, { clockAt: T0, plan: info(fields) }, async (p) => {
        assert.equal(await p.text('metaLine'), meta);
      });
    });
  }

  test('an empty name keeps the first header and title', async () => {
    await withPage(PAGE, { plan: info({ filename: '' }) }, async (p) => {
      assert.equal(await p.text('filename'), 'Preparing…');
      assert.equal(await p.title(), 'Transcribing…');
    });
  });

  test('a failed state request shows no elapsed time, events still work', async () => {
    await withPage(PAGE, { clockAt: T0, plan: { invoke: { get_upload_info: { error: 'gone' } } } }, async (p) => {
      await p.page.clock.runFor(5000);
      assert.deepEqual(await p.texts(['filename', 'metaLine']), { filename: 'Preparing…', metaLine: '—' });
      await p.emit('upload:progress', transcribe({ stage: 'transcribing', percent: 30 }));
      assert.deepEqual(await p.texts(['stepLabel', 'percentLabel']), { stepLabel: 'Transcribing', percentLabel: '30%' });
    });
  });
});

describe('progress', () => {
  // payload -> label, percentage, bar width (null: unchanged from the 20 % set first)
  const cases = [
    ['other kinds change nothing', { kind: 'transcode', percent: 80, stage: 'finalizing' }, 'Extracting audio', '20%', '20%'],
    ['no kind changes nothing', { bytes_sent: 9, total: 10, percent: 90 }, 'Extracting audio', '20%', '20%'],
    ['install kind changes nothing', { kind: 'install', percent: 90, step: 'x' }, 'Extracting audio', '20%', '20%'],
    ['below 0', transcribe({ stage: 'starting', percent: -1 }), 'Starting', '0%', '0%'],
    ['above 100', transcribe({ stage: 'transcribing', percent: 150 }), 'Transcribing', '100%', '100%'],
    ['one decimal on the bar', transcribe({ stage: 'transcribing', percent: 12.25 }), 'Transcribing', '12%', '12.3%'],
    ['halves round up', transcribe({ stage: 'transcribing', percent: 44.5 }), 'Transcribing', '45%', '44.5%'],
    ['down to the output stage', transcribe({ stage: 'finalizing', percent: 95 }), 'Writing outputs', '95%', '95%'],
    ['stage without percentage', transcribe({ stage: 'downloading' }), 'Downloading from S3', '20%', '20%'],
    ['percentage of another type', transcribe({ stage: 'transcribing', percent: '70' }), 'Transcribing', '20%', '20%'],
    ['percentage with an empty stage', transcribe({ stage: '', percent: 61 }), 'Extracting audio', '61%', '61%'],
    ['video analysis', transcribe({ stage: 'analyzing_video', percent: 95 }), 'Analyzing_video', '95%', '95%'],
    ['unknown stage word', transcribe({ stage: 'queued', percent: 1 }), 'Queued', '1%', '1%'],
  ];
  for (const [name, payload, label, pct, width] of cases) {
    test(name, async () => {
      await withPage(PAGE, { plan: info({}) }, async (p) => {
        await p.emit('upload:progress', transcribe({ stage: 'extracting_audio', percent: 20 }));
        await p.emit('upload:progress', payload);
        const v = await view(p);
        assert.deepEqual([v.stepLabel, v.percentLabel, v.width], [label, pct, width]);
      });
    });
  }
});

describe('endings', () => {
  // done payload -> label, percentage, width, fill colour (null: the blue gradient)
  const cases = [
    [{ ok: true, status: 'done', message: 'Transcription complete' }, 'Done', '100%', '100%', null],
    [{ ok: false, status: 'cancelled', message: 'cancelled' }, 'Cancelled', '37%', '37.4%', GREY],
    [{ ok: false, status: 'error', message: 'input path does not exist: /Volumes/x.wav' },
      'Error: input path does not exist: /Volumes/x.wav', '37%', '37.4%', RED],
    [{ ok: false, status: 'error', message: '' }, 'Error: unknown error', '37%', '37.4%', RED],
    [{}, 'Error: unknown error', '37%', '37.4%', RED],
  ];
  for (const [payload, label, pct, width, colour] of cases) {
    test(label, async () => {
      await withPage(PAGE, { clockAt: T0, plan: info({ started_at_ms: T0 - 1000 }) }, async (p) => {
        await p.emit('upload:progress', transcribe({ stage: 'transcribing', percent: 37.4 }));
        await p.page.clock.runFor(2000);
        await p.emit('upload:done', payload);
        const meta = await p.text('metaLine');
        assert.equal(meta, 'base.en  \u00b7  elapsed 00:03');
        await p.page.clock.runFor(5000);
        const v = await view(p);
        assert.deepEqual([v.stepLabel, v.percentLabel, v.width, v.metaLine, v.cancelBtn], [label, pct, width, meta, 'Cancel']);
        assert.equal(await p.call(() => cancelBtn.disabled), true);
        const fill = await p.style('fill', ['background-color', 'background-image']);
        if (colour === null) assert.match(fill['background-image'], /linear-gradient/);
        else assert.deepEqual(fill, { 'background-color': colour, 'background-image': 'none' });
      });
    });
  }

  test('the last of two done events decides', async () => {
    await withPage(PAGE, { plan: info({}) }, async (p) => {
      await p.emit('upload:done', { ok: false, message: 'internal_error' });
      assert.equal(await p.text('stepLabel'), 'Error: internal_error');
      await p.emit('upload:done', { ok: false, status: 'error', message: 'unknown error' });
      assert.equal(await p.text('stepLabel'), 'Error: unknown error');
      await p.emit('upload:done', { ok: true });
      assert.equal(await p.text('stepLabel'), 'Done');
      assert.match((await p.style('fill', ['background-image']))['background-image'], /linear-gradient/);
    });
  });

  test('a state answer after the end does not start the clock again', async () => {
    await withPage(PAGE, { clockAt: T0, plan: { invoke: { get_upload_info: { hold: true } } } }, async (p) => {
      await p.emit('upload:done', { ok: true });
      await p.settle('get_upload_info', { result: { filename: 'a.wav', model: 'tiny', started_at_ms: T0 } });
      assert.equal(await p.text('metaLine'), 'tiny  \u00b7  elapsed 00:00');
      await p.page.clock.runFor(4000);
      assert.equal(await p.text('metaLine'), 'tiny  \u00b7  elapsed 00:00');
    });
  });
});

describe('cancel', () => {
  test('Cancel asks once; later stages still show; the job may still succeed', async () => {
    await withPage(PAGE, { plan: info({}) }, async (p) => {
      await p.page.click('#cancelBtn');
      assert.deepEqual(await p.texts(['stepLabel', 'cancelBtn']), { stepLabel: 'Cancelling…', cancelBtn: 'Cancelling…' });
      assert.deepEqual(await p.invoked('cancel_upload'), [null]);

      await p.emit('upload:progress', transcribe({ stage: 'transcribing', percent: 50 }));
      assert.deepEqual(await p.texts(['stepLabel', 'cancelBtn']), { stepLabel: 'Transcribing', cancelBtn: 'Cancelling…' });
      assert.equal(await p.call(() => cancelBtn.disabled), true);

      await p.emit('upload:done', { ok: true });
      assert.deepEqual(await p.texts(['stepLabel', 'percentLabel', 'cancelBtn']),
        { stepLabel: 'Done', percentLabel: '100%', cancelBtn: 'Cancelling…' });
    });
  });

  test('a failing cancel command keeps the cancelling look', async () => {
    await withPage(PAGE, { plan: { invoke: { cancel_upload: { error: 'no' } } } }, async (p) => {
      await p.page.click('#cancelBtn');
      await p.flush();
      assert.equal(await p.text('stepLabel'), 'Cancelling…');
    });
  });
});

test('outside texts with markup show as text', async () => {
  await withPage(PAGE, { clockAt: T0, plan: info({ filename: INJECTION, model: INJECTION }) }, async (p) => {
    await p.emit('upload:progress', transcribe({ stage: INJECTION, percent: 5 }));
    assert.equal(await p.text('stepLabel'), INJECTION);
    await p.emit('upload:done', { ok: false, message: INJECTION });
    assert.deepEqual(await p.texts(['filename', 'metaLine', 'stepLabel']), {
      filename: INJECTION, metaLine: `${INJECTION}  \u00b7  elapsed 00:00`, stepLabel: `Error: ${INJECTION}`,
    });
    await assertNoInjection(p);
  });
});

describe('screenshots', () => {
  const long = 'Board_meeting_2026-06-16_full_session_with_questions_and_answers_camera_B.mov';
  const shots = [
    ['loading', { invoke: { get_upload_info: { never: true } } }, []],
    ['extracting', info({ started_at_ms: T0 - 4000 }), [['upload:progress', transcribe({ stage: 'extracting_audio', percent: 0 })]]],
    ['transcribing', info({ filename: long, model: 'large-v3-turbo', started_at_ms: T0 - 754_000 }),
      [['upload:progress', transcribe({ stage: 'transcribing', percent: 47.3, language_detected: 'en' })]]],
    ['done', info({ started_at_ms: T0 - 95_000 }),
      [['upload:progress', transcribe({ stage: 'finalizing', percent: 100 })], ['upload:done', { ok: true, status: 'done' }]]],
    ['cancelled', info({ started_at_ms: T0 - 30_000 }),
      [['upload:progress', transcribe({ stage: 'transcribing', percent: 22 })], ['upload:done', { ok: false, message: 'cancelled' }]]],
    ['error', info({ started_at_ms: T0 - 2000 }),
      [['upload:done', { ok: false, message: 'ffmpeg exited exit status: 1: [truncated]...Invalid data found when processing input' }]]],
  ];
  for (const [name, plan, events] of shots) {
    test(name, async () => {
      await withPage(PAGE, { plan, clockAt: T0 }, async (p) => {
        for (const [event, payload] of events) await p.emit(event, payload);
        await p.screenshot(name);
      });
    });
  }
});
