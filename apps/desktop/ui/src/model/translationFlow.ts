// Translating a whole conversation into English on the device: detection with its "und" rule, the
// detection sample, the pack download when the user agrees, and the four outcomes.

import type { InstallProgress, TranslationModelStatus } from './translationPacks';

export const DETECTION_LIMIT = 10_000;
export const SHORTEST_DETECTION_TEXT = 20;

export interface Detection {
  language: string;
  languageName: string;
  reliable: boolean;
}

export const UNDETERMINED: Detection = { language: 'und', languageName: 'Unknown language', reliable: false };

export interface MessageBody {
  body_text: string;
  body_html?: string | null;
  [key: string]: unknown;
}

export interface FlowMessage {
  id: string;
  subject: string;
  snippet?: string | null;
  body_text?: string | null;
}

export interface FlowDependencies {
  loadContent(messageId: string): Promise<MessageBody>;
  detectLanguage(text: string): Promise<Detection>;
  listModels(): Promise<TranslationModelStatus[]>;
  approveDownload(pack: TranslationModelStatus, detection: Detection): Promise<boolean>;
  installModel(source: string, onProgress: (p: InstallProgress) => void): Promise<unknown>;
  translate(source: string, text: string, html: boolean): Promise<string>;
}

export type FlowOutcome =
  | { kind: 'already-english'; detection: Detection }
  | { kind: 'unsupported'; detection: Detection }
  | { kind: 'cancelled'; detection: Detection }
  | { kind: 'translated'; detection: Detection; subject: string; contents: Record<string, MessageBody> };

/** Characters as the back end counts them (Unicode scalar values), not UTF-16 units. */
function cut(text: string, limit: number): string {
  const chars = Array.from(text);
  return chars.length <= limit ? text : chars.slice(0, limit).join('');
}
function length(text: string): number {
  return Array.from(text).length;
}

/** The text detection reads: white space made single blanks, trimmed, at most 10,000 characters; a text
 * shorter than 20 characters is not sent to the back end at all. */
export async function detectTextLanguage(text: string, ask: (text: string) => Promise<Detection>): Promise<Detection> {
  const normalised = cut(text.replace(/\s+/gu, ' ').trim(), DETECTION_LIMIT);
  if (length(normalised) < SHORTEST_DETECTION_TEXT) return UNDETERMINED;
  return ask(normalised);
}

/** The subject, then each message from the newest back while fewer than 10,000 characters are gathered. */
export function detectionSample(subject: string, messages: FlowMessage[]): string {
  const pieces = [subject];
  let gathered = 0;
  for (let i = messages.length - 1; i >= 0 && gathered < DETECTION_LIMIT; i -= 1) {
    const m = messages[i];
    const body = m.snippet ? m.snippet : m.body_text ? m.body_text : '';
    const piece = `${m.subject}\n${body}`;
    pieces.push(cut(piece, DETECTION_LIMIT - gathered));
    gathered += length(m.subject) + length(body);
  }
  return cut(pieces.join('\n\n'), DETECTION_LIMIT);
}

export async function translateConversation(
  subject: string,
  messages: FlowMessage[],
  deps: FlowDependencies,
  onProgress: (p: InstallProgress) => void,
): Promise<FlowOutcome> {
  let detection = await deps.detectLanguage(detectionSample(subject, messages));
  const loaded = new Map<string, MessageBody>();
  if (!detection.reliable && messages.length > 0) {
    const newest = messages[messages.length - 1];
    const body = await deps.loadContent(newest.id);
    loaded.set(newest.id, body);
    detection = await deps.detectLanguage(`${newest.subject}\n${body.body_text ?? ''}`);
  }
  if (detection.language === 'en') return { kind: 'already-english', detection };
  if (!detection.reliable) return { kind: 'unsupported', detection };
  const pack = (await deps.listModels()).find((p) => p.source === detection.language && p.target === 'en');
  if (!pack) return { kind: 'unsupported', detection };

  const loadAll = async () => {
    for (const m of messages) if (!loaded.has(m.id)) loaded.set(m.id, await deps.loadContent(m.id));
  };
  if (pack.installed) {
    await loadAll();
  } else {
    if (!(await deps.approveDownload(pack, detection))) return { kind: 'cancelled', detection };
    await Promise.all([deps.installModel(pack.source, onProgress), loadAll()]);
  }

  const translatedSubject = await deps.translate(pack.source, subject, false);
  const contents: Record<string, MessageBody> = {};
  for (const m of messages) {
    const body = loaded.get(m.id) as MessageBody;
    if (body.body_html) {
      contents[m.id] = { ...body, body_html: await deps.translate(pack.source, body.body_html, true) };
    } else {
      const { body_html: _dropped, ...rest } = body;
      contents[m.id] = { ...rest, body_text: await deps.translate(pack.source, body.body_text ?? '', false) };
    }
  }
  return { kind: 'translated', detection, subject: translatedSubject, contents };
}

/** The message of a failed flow, as the control's status line shows it: a cancelled download says so, any
 * other failure is the plain "failed" text (its own text goes to the log only). */
export function failureStatusKey(error: unknown): 'translation.downloadCancelled' | 'translation.failed' {
  const text = error instanceof Error ? error.message : String(error);
  return text === 'Language pack download cancelled.' ? 'translation.downloadCancelled' : 'translation.failed';
}
