// The state of the conversation view's Translate control: which request is the latest, and the one line
// of status it shows.

import type { FlowOutcome, MessageBody } from './translationFlow';
import { formatByteSize } from './byteSize';
import { type InstallProgress } from './translationPacks';

export interface ShownTranslation {
  source: string;
  sourceName: string;
  subject: string;
  contents: Record<string, MessageBody>;
}

export interface ControlState {
  translation: ShownTranslation | null;
  translating: boolean;
  progress: InstallProgress | null;
  status: { key: string; language?: string } | null;
}

export const IDLE: ControlState = { translation: null, translating: false, progress: null, status: null };

/** The state once a flow of the latest request has ended with `outcome`. */
export function afterOutcome(state: ControlState, outcome: FlowOutcome): ControlState {
  switch (outcome.kind) {
    case 'already-english':
      return { ...state, status: { key: 'translation.alreadyEnglish' } };
    case 'unsupported':
      return { ...state, status: { key: 'translation.unsupported', language: outcome.detection.languageName } };
    case 'cancelled':
      return state;
    case 'translated':
      return {
        ...state,
        translation: {
          source: outcome.detection.language,
          sourceName: outcome.detection.languageName,
          subject: outcome.subject,
          contents: outcome.contents,
        },
      };
  }
}

export type Translate = (key: string, values?: Record<string, string>) => string;

/** The status line's text, or null when the line is hidden. */
export function statusLine(state: ControlState, t: Translate): string | null {
  if (state.translation) return t('translation.translatedFrom', { language: state.translation.sourceName });
  if (state.progress)
    return t('translation.downloading', {
      downloaded: formatByteSize(state.progress.downloadedBytes),
      total: formatByteSize(state.progress.totalBytes),
    });
  if (state.status) return t(state.status.key, state.status.language ? { language: state.status.language } : undefined);
  if (state.translating) return t('translation.translating');
  return null;
}

/** Hands out request numbers; only the latest request may change what the control shows. */
export class RequestCounter {
  private latest = 0;
  next(): number {
    this.latest += 1;
    return this.latest;
  }
  isLatest(request: number): boolean {
    return request === this.latest;
  }
}
