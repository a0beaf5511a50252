import { describe, expect, it } from 'vitest';
import {
  detectTextLanguage,
  detectionSample,
  failureStatusKey,
  translateConversation,
  type Detection,
  type FlowDependencies,
  type FlowMessage,
} from './translationFlow';
import { afterOutcome, IDLE, RequestCounter, statusLine } from './translationControl';
import { formatByteSize } from './byteSize';
import { readPackStatuses, settingsPackSize, withPackRemoved } from './translationPacks';

const german: Detection = { language: 'de', languageName: 'German', reliable: true };
const pack = { source: 'de', sourceName: 'German', target: 'en', downloadBytes: 12_000_000, installed: false };

function deps(overrides: Partial<FlowDependencies> = {}, log: string[] = []): FlowDependencies {
  return {
    loadContent: async (id) => {
      log.push(`load ${id}`);
      return id === 'm2' ? { body_text: `text ${id}`, body_html: `<p>html ${id}</p>` } : { body_text: `text ${id}`, body_html: null };
    },
    detectLanguage: async () => german,
    listModels: async () => [pack],
    approveDownload: async () => {
      log.push('asked');
      return true;
    },
    installModel: async (source, onProgress) => {
      log.push(`install ${source}`);
      onProgress({ source, downloadedBytes: 5, totalBytes: 10, fileIndex: 1, fileCount: 3 });
      return {};
    },
    translate: async (_source, text, html) => `EN(${html ? 'html' : 'text'}:${text})`,
    ...overrides,
  };
}

const messages: FlowMessage[] = [
  { id: 'm1', subject: 'Hallo', snippet: 'Wie geht es dir?' },
  { id: 'm2', subject: 'Re: Hallo', snippet: 'Gut, danke.' },
];

describe('conversation translation', () => {
  it('asks before downloading, installs with progress and translates subject and bodies', async () => {
    const log: string[] = [];
    const progress: unknown[] = [];
    const outcome = await translateConversation('Hallo', messages, deps({}, log), (p) => progress.push(p));
    expect(outcome.kind).toBe('translated');
    if (outcome.kind !== 'translated') return;
    expect(outcome.subject).toBe('EN(text:Hallo)');
    expect(outcome.contents.m1).toEqual({ body_text: 'EN(text:text m1)' });
    expect(outcome.contents.m2).toEqual({ body_text: 'text m2', body_html: 'EN(html:<p>html m2</p>)' });
    expect(log.slice(0, 2)).toEqual(['asked', 'install de']);
    expect(progress).toHaveLength(1);
  });

  it('ends without a download when the user declines, and for English or unknown text', async () => {
    const log: string[] = [];
    expect((await translateConversation('Hallo', messages, deps({ approveDownload: async () => false }, log), () => {})).kind).toBe('cancelled');
    expect(log.filter((l) => l.startsWith('install'))).toEqual([]);

    const english = { language: 'en', languageName: 'English', reliable: false };
    expect((await translateConversation('Hi', messages, deps({ detectLanguage: async () => english }), () => {})).kind).toBe('already-english');

    const unknown = { language: 'und', languageName: 'Unknown language', reliable: false };
    const outcome = await translateConversation('Hi', messages, deps({ detectLanguage: async () => unknown }), () => {});
    expect(outcome).toEqual({ kind: 'unsupported', detection: unknown });

    const welsh = { language: 'cy', languageName: 'Welsh', reliable: true };
    expect((await translateConversation('Hi', messages, deps({ detectLanguage: async () => welsh }), () => {})).kind).toBe('unsupported');
  });

  it('tries the newest message itself when the sample is not reliable, reusing its body', async () => {
    const log: string[] = [];
    const seen: string[] = [];
    let first = true;
    const outcome = await translateConversation('Hi', messages, deps({
      detectLanguage: async (text) => {
        seen.push(text);
        const unreliable = first;
        first = false;
        return unreliable ? { ...german, reliable: false } : german;
      },
      listModels: async () => [{ ...pack, installed: true }],
    }, log), () => {});
    expect(outcome.kind).toBe('translated');
    expect(seen[1]).toBe('Re: Hallo\ntext m2');
    expect(log.filter((l) => l === 'load m2')).toHaveLength(1);
    expect(log).not.toContain('asked');
  });

  it('fails when a dependency fails, and reports a cancelled download as cancelled', async () => {
    const cancelled = new Error('Language pack download cancelled.');
    await expect(translateConversation('Hallo', messages, deps({ installModel: async () => { throw cancelled; } }), () => {})).rejects.toBe(cancelled);
    expect(failureStatusKey(cancelled)).toBe('translation.downloadCancelled');
    expect(failureStatusKey('Language pack download cancelled.')).toBe('translation.downloadCancelled');
    expect(failureStatusKey(new Error('Offline translation could not be completed.'))).toBe('translation.failed');
  });
});

describe('detection text', () => {
  it('sends nothing under 20 characters and at most 10,000 characters', async () => {
    const asked: string[] = [];
    const ask = async (text: string) => {
      asked.push(text);
      return german;
    };
    expect(await detectTextLanguage('  kurz \n text ', ask)).toEqual({ language: 'und', languageName: 'Unknown language', reliable: false });
    expect(asked).toEqual([]);
    await detectTextLanguage(`Ein  langer\n\tSatz ${'ä'.repeat(20_000)}`, ask);
    expect(asked[0].startsWith('Ein langer Satz ää')).toBe(true);
    expect(Array.from(asked[0])).toHaveLength(10_000);
  });

  it('gathers the subject and the newest messages first', () => {
    const sample = detectionSample('Subject', [
      { id: 'a', subject: 'Old', snippet: '', body_text: 'old body' },
      { id: 'b', subject: 'New', snippet: 'new snippet' },
      { id: 'c', subject: 'Empty', snippet: null, body_text: null },
    ]);
    expect(sample).toBe('Subject\n\nEmpty\n\n\nNew\nnew snippet\n\nOld\nold body');
    const long = detectionSample('S', [{ id: 'x', subject: 'A', snippet: 'b'.repeat(20_000) }, { id: 'y', subject: 'B', snippet: 'c'.repeat(20_000) }]);
    expect(long.length).toBe(10_000);
    expect(long.includes('A\n')).toBe(false);
  });
});

describe('pack list', () => {
  it('reads statuses, sizes them in MB and keeps a removed pack as available', () => {
    const packs = readPackStatuses([pack, { source: 1 }, { ...pack, source: 'fr', installed: true }]);
    expect(packs.map((p) => p.source)).toEqual(['de', 'fr']);
    expect(withPackRemoved(packs, 'fr')[1].installed).toBe(false);
    expect(settingsPackSize(52_428_800)).toBe('50.0 MB');
    expect(settingsPackSize(0)).toBe('0.0 MB');
  });
});

describe('translate control state', () => {
  const t = (key: string, values?: Record<string, string>) => `${key}${values ? JSON.stringify(values) : ''}`;

  it('shows progress with sizes, then the outcome, and drops older requests', () => {
    const downloading = { ...IDLE, translating: true, progress: { source: 'de', downloadedBytes: 1_572_864, totalBytes: 12_582_912, fileIndex: 1, fileCount: 3 } };
    expect(statusLine(downloading, t)).toBe('translation.downloading{"downloaded":"1.5 MB","total":"12 MB"}');
    expect(statusLine({ ...IDLE, translating: true }, t)).toBe('translation.translating');
    expect(statusLine(IDLE, t)).toBeNull();
    const unknown = { language: 'und', languageName: 'Unknown language', reliable: false };
    expect(statusLine(afterOutcome(IDLE, { kind: 'unsupported', detection: unknown }), t)).toBe('translation.unsupported{"language":"Unknown language"}');
    expect(afterOutcome(IDLE, { kind: 'cancelled', detection: german })).toEqual(IDLE);
    const shown = afterOutcome(IDLE, { kind: 'translated', detection: german, subject: 'Hello', contents: {} });
    expect(statusLine(shown, t)).toBe('translation.translatedFrom{"language":"German"}');

    const counter = new RequestCounter();
    const first = counter.next();
    const second = counter.next();
    expect(counter.isLatest(first)).toBe(false);
    expect(counter.isLatest(second)).toBe(true);
    expect([1023, 1536, 1_572_864, 12_582_912].map(formatByteSize)).toEqual(['1023 B', '2 KB', '1.5 MB', '12 MB']);
  });
});
