// The page's offline translator: the Bergamot engine in a web worker, fed with the installed language
// packs through the asset protocol. One translator per page, for one source language at a time.

import { BatchTranslator, TranslatorBacking } from '@browsermt/bergamot-translator/translator.js';
import { readPackStatuses, type TranslationModelFiles } from './translationPacks';

export const CACHE_SIZE = 2048;
export const REQUEST_LIMIT_MS = 120_000;
export const ENGINE_WORKER_URL = '/bergamot/translator-worker.js';

/** What the translator needs of the world: the back end's pack commands, file reading, and workers. */
export interface EngineEnvironment {
  translationModels(): Promise<unknown>;
  translationModelFiles(source: string): Promise<unknown>;
  readFile(path: string): Promise<ArrayBuffer>;
  makeWorker(url: string): Worker;
  log(message: string, error: unknown): void;
}

interface Pending {
  resolve(value: unknown): void;
  reject(error: Error): void;
}

/** The model backing of the engine: the registry from the catalogue, the pack files from disk. */
export function languagePackBacking(env: EngineEnvironment): TranslatorBacking {
  class LanguagePackBacking extends TranslatorBacking {
    async loadModelRegistery() {
      const packs = readPackStatuses(await env.translationModels());
      return packs.map((p) => ({ from: p.source, to: 'en', files: {} }));
    }

    async loadTranslationModel({ from, to }: { from: string; to: string }) {
      if (to !== 'en') throw new Error('Pelso translates only to English.');
      const files = (await env.translationModelFiles(from)) as TranslationModelFiles;
      const [model, shortlist, ...vocabs] = await Promise.all(
        [files.modelPath, files.shortlistPath, ...files.vocabPaths].map((p) => env.readFile(p)),
      );
      return { model, shortlist, vocabs, config: files.config };
    }

    async loadWorker() {
      const worker = env.makeWorker(ENGINE_WORKER_URL);
      let serial = 0;
      let pending = new Map<number, Pending>();
      const failAll = (message: string) => {
        const calls = pending;
        pending = new Map();
        for (const call of calls.values()) call.reject(new Error(message));
      };
      const call = (name: string, ...args: unknown[]) =>
        new Promise<unknown>((resolve, reject) => {
          serial += 1;
          pending.set(serial, { resolve, reject });
          worker.postMessage({ id: serial, name, args });
        });
      worker.addEventListener('message', (event: MessageEvent) => {
        const data = event.data as { id?: unknown; result?: unknown; error?: { message?: string; stack?: string } };
        const call = typeof data?.id === 'number' ? pending.get(data.id) : undefined;
        if (!call) return;
        pending.delete(data.id as number);
        if (data.error !== undefined) {
          const error = new Error(data.error?.message || 'Translation failed');
          if (data.error?.stack) error.stack = data.error.stack;
          call.reject(error);
        } else {
          call.resolve(data.result);
        }
      });
      worker.addEventListener('error', (event: Event) => {
        const message = (event as ErrorEvent).message || 'Translation worker failed';
        failAll(message);
        env.log('Offline translation worker error', message);
      });
      worker.addEventListener('messageerror', () => failAll('Translation worker returned an unreadable response'));
      await call('initialize', { cacheSize: CACHE_SIZE, useNativeIntGemm: false });
      const exports = new Proxy({}, {
        get: (_target, name) => (name === 'then' ? undefined : (...args: unknown[]) => call(String(name), ...args)),
      });
      return { worker, exports };
    }
  }
  return new LanguagePackBacking({ cacheSize: CACHE_SIZE, pivotLanguage: null, onerror: (e: unknown) => env.log('Offline translation worker error', e) });
}

interface Translator {
  translate(request: { from: string; to: string; text: string; html: boolean }): Promise<unknown>;
  delete(): Promise<void>;
}

/** One page's translator and the texts it translates. */
export class OfflineTranslation {
  private translator: Translator | null = null;
  private source: string | null = null;

  constructor(
    private readonly env: EngineEnvironment,
    private readonly limitMs = REQUEST_LIMIT_MS,
  ) {}

  private async translatorFor(source: string): Promise<Translator> {
    if (this.translator && this.source !== source) {
      const old = this.translator;
      this.translator = null;
      this.source = null;
      await old.delete();
    }
    if (!this.translator) {
      const backing = languagePackBacking(this.env);
      this.translator = new BatchTranslator({ workers: 1, batchSize: 1, cacheSize: CACHE_SIZE, pivotLanguage: null }, backing) as Translator;
    }
    this.source = source;
    return this.translator;
  }

  async reset(): Promise<void> {
    const old = this.translator;
    this.translator = null;
    this.source = null;
    if (old) await old.delete();
  }

  /** English text of `text`, or the failure "Offline translation could not be completed." */
  async translateText(source: string, text: string, html: boolean): Promise<string> {
    let request = text;
    if (html) {
      const doc = new DOMParser().parseFromString(text, 'text/html');
      request = doc.documentElement.outerHTML;
      if ((doc.body?.textContent ?? '').trim() === '') return request;
    } else if (text.trim() === '') {
      return text;
    }
    let timer: ReturnType<typeof setTimeout> | undefined;
    try {
      const translator = await this.translatorFor(source);
      const reply = await Promise.race([
        translator.translate({ from: source, to: 'en', text: request, html }),
        new Promise<never>((_, reject) => {
          timer = setTimeout(() => reject(new Error('Offline translation worker timed out.')), this.limitMs);
        }),
      ]);
      const target = (reply as { target?: { text?: unknown } } | null)?.target;
      if (typeof target?.text !== 'string') throw new Error('Offline translation worker returned an invalid response.');
      return target.text;
    } catch (error) {
      this.env.log('Offline translation worker failed', error);
      try {
        await this.reset();
      } catch (resetError) {
        this.env.log('Could not reset the offline translation worker', resetError);
      }
      throw new Error('Offline translation could not be completed.', { cause: error });
    } finally {
      if (timer !== undefined) clearTimeout(timer);
    }
  }
}

/** The asset-protocol address of an installed pack file. */
export function languagePackUrl(path: string): string {
  return `asset://localhost/${encodeURIComponent(path)}`;
}

let pageTranslation: OfflineTranslation | null = null;

async function pageEnvironment(): Promise<EngineEnvironment> {
  const { desktopApi } = await import('../shell/desktopApi');
  return {
    translationModels: () => desktopApi.translationModels(),
    translationModelFiles: (source) => desktopApi.translationModelFiles(source),
    readFile: async (path) => {
      if (!path) throw new Error('Offline translation requires the Pelso app.');
      const response = await fetch(languagePackUrl(path));
      if (!response.ok) throw new Error('Could not read the installed language pack.');
      return response.arrayBuffer();
    },
    makeWorker: (url) => new Worker(url),
    log: (message, error) => console.error(message, error),
  };
}

/** The page's translation of one text (a translator made on first use). */
export async function translateText(source: string, text: string, html: boolean): Promise<string> {
  if (!pageTranslation) pageTranslation = new OfflineTranslation(await pageEnvironment());
  return pageTranslation.translateText(source, text, html);
}

/** Drops the page's translator and ends its worker (before a pack is removed). */
export async function resetOfflineTranslator(): Promise<void> {
  if (pageTranslation) await pageTranslation.reset();
}
