import { Button, Loader } from '@mantine/core';
import { IconLanguage } from '@tabler/icons-react';
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { afterOutcome, IDLE, RequestCounter, statusLine, type ControlState, type ShownTranslation } from '../../model/translationControl';
import {
  detectTextLanguage,
  failureStatusKey,
  translateConversation,
  type Detection,
  type FlowMessage,
  type MessageBody,
} from '../../model/translationFlow';
import { translateText } from '../../model/offlineTranslator';
import { formatByteSize } from '../../model/byteSize';
import { readInstallProgress, readPackStatuses } from '../../model/translationPacks';
import { desktopApi } from '../../shell/desktopApi';
import { askConfirmation } from '../../shell/shell';

export interface TranslateControlProps {
  /** The subject of the view's current message. */
  subject: string;
  /** The messages the view shows, oldest first. */
  messages: FlowMessage[];
  /** The id and thread id of the current message: a change resets the control. */
  currentMessageId: string;
  currentThreadId: string;
  /** The view's body cache. */
  loadContent: (messageId: string) => Promise<MessageBody>;
  /** The translation to show in place of the conversation's text, or null for the original. */
  onTranslationChange: (translation: ShownTranslation | null) => void;
}

/** The Translate control's state and actions, for a view that places the button and the status line
 * apart (the line goes under the subject). */
export function useConversationTranslation({ subject, messages, currentMessageId, currentThreadId, loadContent, onTranslationChange }: TranslateControlProps) {
  const { t } = useTranslation();
  const [state, setState] = useState<ControlState>(IDLE);
  const counter = useRef(new RequestCounter());

  useEffect(() => {
    counter.current.next();
    setState(IDLE);
  }, [currentMessageId, currentThreadId]);

  // The latest callback, so a view that passes a new function each render is told only of changes.
  const notify = useRef(onTranslationChange);
  notify.current = onTranslationChange;
  useEffect(() => {
    notify.current(state.translation);
  }, [state.translation]);

  const click = async () => {
    if (state.translation) {
      setState((s) => ({ ...s, translation: null, status: null }));
      return;
    }
    const request = counter.current.next();
    const latest = () => counter.current.isLatest(request);
    setState((s) => ({ ...s, translating: true, status: null, progress: null }));
    try {
      const outcome = await translateConversation(subject, messages, {
        loadContent,
        detectLanguage: (text) => detectTextLanguage(text, (sample) => desktopApi.detectTranslationLanguage(sample) as Promise<Detection>),
        listModels: async () => readPackStatuses(await desktopApi.translationModels()),
        installModel: (source, onProgress) =>
          desktopApi.installTranslationModel(source, (p) => {
            const progress = readInstallProgress(p);
            if (progress) onProgress(progress);
          }),
        translate: translateText,
        approveDownload: async (pack) => {
          if (!latest()) return false;
          const language = pack.sourceName;
          return askConfirmation(
            t('translation.downloadTitle', { language }),
            t('translation.downloadBody', { language, size: formatByteSize(pack.downloadBytes) }),
            t('translation.downloadAction'),
          );
        },
      }, (progress) => {
        if (latest()) setState((s) => ({ ...s, progress }));
      });
      if (latest()) setState((s) => afterOutcome(s, outcome));
    } catch (error) {
      if (latest()) {
        console.error('Offline conversation translation failed', error);
        setState((s) => ({ ...s, status: { key: failureStatusKey(error) } }));
      }
    } finally {
      if (latest()) setState((s) => ({ ...s, translating: false, progress: null }));
    }
  };

  const cancel = () => {
    if (state.progress) void desktopApi.cancelTranslationModelInstall(state.progress.source);
  };
  return { state, line: statusLine(state, t), click: () => void click(), cancel };
}

type Control = ReturnType<typeof useConversationTranslation>;

/** "Translate to English", or "Show original" while a translation is shown; busy while translating. */
export function TranslateButton({ control }: { control: Control }) {
  const { t } = useTranslation();
  const { state } = control;
  return (
    <Button variant="subtle" size="xs" className="translate-button" color={state.translation ? undefined : 'gray'}
      leftSection={state.translating ? <Loader size={14} /> : <IconLanguage size={14} />}
      disabled={state.translating} onClick={control.click}>
      {state.translation ? t('translation.showOriginal') : t('actions.translate')}
    </Button>
  );
}

/** The one line of translation status, with Cancel while a pack downloads; nothing when idle. */
export function TranslationStatusLine({ control }: { control: Control }) {
  const { t } = useTranslation();
  const { state, line } = control;
  if (line === null) return null;
  return (
    <div role="status" className={state.status ? 'translation-status translation-status-error' : 'translation-status'}>
      <IconLanguage size={14} /> <span>{line}</span>
      {state.progress ? (
        <Button variant="subtle" size="compact-xs" className="translation-cancel" onClick={control.cancel}>
          {t('actions.cancel')}
        </Button>
      ) : null}
    </div>
  );
}

/** The conversation view's Translate button followed by its status line. */
export function TranslateControl(props: TranslateControlProps) {
  const control = useConversationTranslation(props);
  return (
    <>
      <TranslateButton control={control} />
      <TranslationStatusLine control={control} />
    </>
  );
}
