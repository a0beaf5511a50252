import { describe, expect, it, vi } from 'vitest';
import { OfflineTranslation, type EngineEnvironment } from './offlineTranslator';

type Handler = (event: { data: unknown }) => void;

/** A stand-in for the engine's worker: speaks its message protocol and "translates" by upper-casing. */
class StandInWorker {
  static made: StandInWorker[] = [];
  handlers = new Map<string, Handler[]>();
  calls: { name: string; args: unknown[] }[] = [];
  terminated = false;
  loaded = new Set<string>();
  constructor(readonly url: string, readonly behaviour: { failTranslate?: boolean; silent?: boolean } = {}) {
    StandInWorker.made.push(this);
  }
  addEventListener(name: string, handler: Handler) {
    this.handlers.set(name, [...(this.handlers.get(name) ?? []), handler]);
  }
  terminate() {
    this.terminated = true;
  }
  postMessage({ id, name, args }: { id: number; name: string; args: unknown[] }) {
    this.calls.push({ name, args });
    const reply = (data: unknown) => queueMicrotask(() => this.handlers.get('message')?.forEach((h) => h({ data })));
    if (name === 'translate' && this.behaviour.silent) return;
    if (name === 'initialize') return reply({ id, result: null });
    if (name === 'hasTranslationModel') {
      const { from, to } = args[0] as { from: string; to: string };
      return reply({ id, result: this.loaded.has(`${from}${to}`) });
    }
    if (name === 'loadTranslationModel') {
      const { from, to } = args[0] as { from: string; to: string };
      this.loaded.add(`${from}${to}`);
      return reply({ id, result: null });
    }
    if (name === 'translate') {
      if (this.behaviour.failTranslate) return reply({ id, error: { name: 'Error', message: 'model is broken' } });
      const { texts } = args[0] as { texts: { text: string }[] };
      return reply({ id, result: texts.map((t) => ({ target: { text: t.text.toUpperCase() } })) });
    }
    return reply({ id, error: { message: `unknown call ${name}` } });
  }
}

function environment(behaviour: { failTranslate?: boolean; silent?: boolean } = {}) {
  const read: string[] = [];
  const logged: string[] = [];
  const env: EngineEnvironment = {
    translationModels: async () => [
      { source: 'de', sourceName: 'German', target: 'en', downloadBytes: 10, installed: true },
      { source: 'es', sourceName: 'Spanish', target: 'en', downloadBytes: 10, installed: true },
    ],
    translationModelFiles: async (source) => ({
      source, target: 'en', modelPath: `/p/${source}/model.bin`, shortlistPath: `/p/${source}/shortlist.bin`,
      vocabPaths: [`/p/${source}/vocab-0.spm`], config: {},
    }),
    readFile: async (path) => {
      read.push(path);
      return new ArrayBuffer(4);
    },
    makeWorker: (url) => new StandInWorker(url, behaviour) as unknown as Worker,
    log: (message) => logged.push(message),
  };
  return { env, read, logged };
}

describe('offline translation with a stand-in engine worker', () => {
  it('starts the engine worker, loads the pack files once and gives the translated text', async () => {
    StandInWorker.made = [];
    const { env, read } = environment();
    const translation = new OfflineTranslation(env);
    expect(await translation.translateText('de', 'guten morgen', false)).toBe('GUTEN MORGEN');
    expect(await translation.translateText('de', 'danke', false)).toBe('DANKE');
    expect(StandInWorker.made).toHaveLength(1);
    const worker = StandInWorker.made[0];
    expect(worker.url).toBe('/bergamot/translator-worker.js');
    expect(worker.calls[0]).toEqual({ name: 'initialize', args: [{ cacheSize: 2048, useNativeIntGemm: false }] });
    expect(read.sort()).toEqual(['/p/de/model.bin', '/p/de/shortlist.bin', '/p/de/vocab-0.spm']);
    expect(worker.calls.filter((c) => c.name === 'loadTranslationModel')).toHaveLength(1);
    // Blank plain text is given back without asking the engine.
    expect(await translation.translateText('de', '  \n', false)).toBe('  \n');
  });

  it('ends the translator of another language before making a new one', async () => {
    StandInWorker.made = [];
    const { env } = environment();
    const translation = new OfflineTranslation(env);
    await translation.translateText('es', 'hola', false);
    await translation.translateText('de', 'hallo', false);
    expect(StandInWorker.made).toHaveLength(2);
    expect(StandInWorker.made[0].terminated).toBe(true);
    expect(StandInWorker.made[1].terminated).toBe(false);
  });

  it('turns an engine failure into one honest message and starts afresh next time', async () => {
    StandInWorker.made = [];
    const { env, logged } = environment({ failTranslate: true });
    const translation = new OfflineTranslation(env);
    await expect(translation.translateText('de', 'hallo', false)).rejects.toThrow('Offline translation could not be completed.');
    expect(logged).toContain('Offline translation worker failed');
    expect(StandInWorker.made[0].terminated).toBe(true);
    await expect(translation.translateText('de', 'hallo', false)).rejects.toThrow('Offline translation could not be completed.');
    expect(StandInWorker.made).toHaveLength(2);
  });

  it('gives up on a worker that never answers after the time limit', async () => {
    StandInWorker.made = [];
    vi.useFakeTimers();
    try {
      const { env } = environment({ silent: true });
      const translation = new OfflineTranslation(env);
      const pending = translation.translateText('de', 'hallo', false);
      const outcome = expect(pending).rejects.toThrow('Offline translation could not be completed.');
      await vi.advanceTimersByTimeAsync(120_000);
      await outcome;
      expect(StandInWorker.made[0].terminated).toBe(true);
    } finally {
      vi.useRealTimers();
    }
  });
});
