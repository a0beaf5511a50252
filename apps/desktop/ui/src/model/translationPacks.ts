// Language packs as the back end lists them, and the sizes the screens show.

export interface TranslationModelStatus {
  source: string;
  sourceName: string;
  target: string;
  downloadBytes: number;
  installed: boolean;
}

export interface InstallProgress {
  source: string;
  downloadedBytes: number;
  totalBytes: number;
  fileIndex: number;
  fileCount: number;
}

export interface TranslationModelFiles {
  source: string;
  target: string;
  modelPath: string;
  shortlistPath: string;
  vocabPaths: string[];
  config: unknown;
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/** The well-formed entries of a `translation_models` answer, in its order. */
export function readPackStatuses(value: unknown): TranslationModelStatus[] {
  if (!Array.isArray(value)) return [];
  return value.flatMap((v) =>
    isRecord(v) && typeof v.source === 'string' && typeof v.sourceName === 'string' && typeof v.downloadBytes === 'number'
      ? [{ source: v.source, sourceName: v.sourceName, target: typeof v.target === 'string' ? v.target : 'en',
           downloadBytes: v.downloadBytes, installed: v.installed === true }]
      : [],
  );
}

/** The pack list after a removal: the pack stays listed, as available. */
export function withPackRemoved(packs: TranslationModelStatus[], source: string): TranslationModelStatus[] {
  return packs.map((p) => (p.source === source ? { ...p, installed: false } : p));
}

/** Settings' size of a pack: mebibytes with one decimal and " MB" (52,428,800 bytes read "50.0 MB"). */
export function settingsPackSize(bytes: number): string {
  return `${(bytes / 1_048_576).toFixed(1)} MB`;
}

export function readInstallProgress(value: unknown): InstallProgress | null {
  if (!isRecord(value)) return null;
  const { source, downloadedBytes, totalBytes, fileIndex, fileCount } = value;
  if (typeof source !== 'string' || typeof downloadedBytes !== 'number' || typeof totalBytes !== 'number') return null;
  return { source, downloadedBytes, totalBytes, fileIndex: Number(fileIndex) || 0, fileCount: Number(fileCount) || 0 };
}

