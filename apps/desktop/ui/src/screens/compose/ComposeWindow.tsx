import './compose.css';
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { desktopApi } from '../../shell/desktopApi';
import { announceOutboxChange, finishComposeWindow } from '../../shell/events';
import { askConfirmation, showMessage, sleep } from '../../shell/shell';
import { readComposeSeed, takeStoredComposeSeed } from '../../shell/windows';
import { WindowDragRegion } from '../common';
import { ComposeForm } from './ComposeForm';
import {
  buildDraft,
  classifySendFailure,
  errorText,
  pendingOutboxMessage,
  sendWarning,
  type ComposeAccount,
  type FormValues,
  type SendState,
} from './composeModel';
import type { ComposeSeed, DroppedAttachment } from './seeds';

/** The screen of a compose window: one new message, from its seed to the send. */
export function ComposeWindow() {
  const { t } = useTranslation();
  const [seed, setSeed] = useState<ComposeSeed>(() => readComposeSeed(window.location.search) as ComposeSeed);
  const [accounts, setAccounts] = useState<ComposeAccount[]>([]);
  const [loading, setLoading] = useState(true);
  const [sendState, setSendState] = useState<SendState>('idle');
  const [deliveryUncertain, setDeliveryUncertain] = useState(false);
  const state = useRef<SendState>('idle');
  const asking = useRef(false);

  useEffect(() => {
    document.title = t('composer.title');
  }, [t]);

  useEffect(() => {
    let gone = false;
    (async () => {
      try {
        let current = seed;
        const stored = await takeStoredComposeSeed(window.location.search);
        if (stored) current = stored as ComposeSeed;
        const forwarded =
          typeof current.forwardMessageId === 'string'
            ? desktopApi.forwardAttachments(current.forwardMessageId).catch((e: unknown) => {
                void showMessage(t('attachments.loadError'), errorText(e), 'error');
                return [] as unknown[];
              })
            : Promise.resolve([] as unknown[]);
        const [list, items] = await Promise.all([desktopApi.accounts(), forwarded]);
        if (gone) return;
        setAccounts(list as ComposeAccount[]);
        setSeed(items.length > 0 ? { ...current, attachments: items as DroppedAttachment[] } : current);
      } catch (e) {
        if (!gone) void showMessage(t('errors.generic'), errorText(e), 'error');
      } finally {
        if (!gone) setLoading(false);
      }
    })();
    return () => {
      gone = true;
    };
    // The seed is read once, when the window opens.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // A window that is sending does not close: closing would leave the message in the Outbox for good.
  useEffect(() => {
    if (sendState !== 'sending') return;
    const refuse = (e: BeforeUnloadEvent) => {
      e.preventDefault();
      e.returnValue = 'sending';
    };
    window.addEventListener('beforeunload', refuse);
    return () => window.removeEventListener('beforeunload', refuse);
  }, [sendState]);

  const setState = (next: SendState) => {
    state.current = next;
    setSendState(next);
  };

  const send = async (values: FormValues) => {
    const draft = buildDraft(values, seed);
    if (state.current !== 'idle' || asking.current) return;
    if (deliveryUncertain) {
      asking.current = true;
      const again = await askConfirmation(t('composer.resendTitle'), t('composer.resendBody'), t('composer.sendAnyway'))
        .catch(() => false)
        .finally(() => {
          asking.current = false;
        });
      if (!again || state.current !== 'idle') return;
    }
    const id = `outbox-${crypto.randomUUID()}`;
    setState('sending');
    const account = accounts.find((a) => a.id === values.accountId);
    await announceOutboxChange({ phase: 'sending', message: pendingOutboxMessage(id, draft, account, t('composer.noSubject'), new Date()) });
    let result: unknown;
    try {
      result = await desktopApi.send(draft);
    } catch (e) {
      await announceOutboxChange({ phase: 'finished', id });
      const failure = classifySendFailure(e, values);
      setState('idle');
      if (failure.kind === 'uncertain') setDeliveryUncertain(true);
      const text =
        failure.kind === 'invalid-recipients' && failure.items.length > 0
          ? `${failure.text}\n\n${t('composer.invalidRecipients', { addresses: failure.items.join(', ') })}`
          : failure.text;
      await showMessage(t('composer.sendError'), text, 'error').catch(() => {});
      return;
    }
    await announceOutboxChange({ phase: 'finished', id });
    setState('sent');
    const warning = sendWarning(result);
    if (warning) await showMessage(t('composer.sentWithWarning'), warning, 'warning').catch(() => {});
    const reduced = window.matchMedia?.('(prefers-reduced-motion: reduce)').matches;
    await sleep(reduced ? 0 : 320);
    try {
      await finishComposeWindow(true);
    } catch (e) {
      console.error('Could not close the compose window', e);
    }
  };

  if (loading || accounts.length === 0) {
    return (
      <main className="compose-window compose-window-loading">
        <WindowDragRegion className="compose-titlebar" />
        <p>{loading ? t('composer.loading') : t('composer.noAccount')}</p>
      </main>
    );
  }
  return (
    <ComposeForm
      accounts={accounts}
      seed={seed}
      sendState={sendState}
      deliveryUncertain={deliveryUncertain}
      onSend={(values) => void send(values)}
    />
  );
}
