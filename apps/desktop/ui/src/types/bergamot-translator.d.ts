// The parts of the Bergamot translator's module that the offline translation uses (it ships no types).
declare module '@browsermt/bergamot-translator/translator.js' {
  export class TranslatorBacking {
    constructor(options?: Record<string, unknown>);
    options: Record<string, unknown>;
  }
  export class BatchTranslator {
    constructor(options: Record<string, unknown>, backing: TranslatorBacking);
    translate(request: { from: string; to: string; text: string; html: boolean }): Promise<unknown>;
    delete(): Promise<void>;
  }
}
