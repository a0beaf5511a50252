import { Button } from '@mantine/core';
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
import { formatByteSize, readInstallProgress, readPackStatuses } from '../../model/translationPacks';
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

/** The conversation view's Translate button and its status line. */
export function TranslateControl({ subject, messages, currentMessageId, currentThreadId, loadContent, onTranslationChange }: TranslateControlProps) {
  const { t } = useTranslation();
  const [state, setState] = useState<ControlState>(IDLE);
  const counter = useRef(new RequestCounter());

  useEffect(() => {
    counter.current.next();
    setState(IDLE);
  }, [currentMessageId, currentThreadId]);

  useEffect(() => {
    onTranslationChange(state.translation);
  }, [state.translation, onTranslationChange]);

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

  const line = statusLine(state, t);
  return (
    <>
      <Button variant="default" size="xs" className="translate-button" leftSection={<IconLanguage size={14} />}
        loading={state.translating} disabled={state.translating} onClick={() => void click()}>
        {state.translation ? t('translation.showOriginal') : t('actions.translate')}
      </Button>
      {line !== null ? (
        <div role="status" className={state.status ? 'translation-status translation-status-error' : 'translation-status'}>
          <IconLanguage size={14} /> <span>{line}</span>
          {state.progress ? (
            <Button variant="subtle" size="compact-xs" className="translation-cancel"
              onClick={() => void desktopApi.cancelTranslationModelInstall(state.progress!.source)}>
              {t('actions.cancel')}
            </Button>
          ) : null}
        </div>
      ) : null}
    </>
  );
}
