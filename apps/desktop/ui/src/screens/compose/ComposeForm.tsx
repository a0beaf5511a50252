import { IconAlertTriangle, IconCheck, IconChevronDown, IconCircleCheck, IconPaperclip, IconSend, IconX } from '@tabler/icons-react';
import { formatByteSize } from '../../model/byteSize';
import { keyCombo } from '../../model/keys';
import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { desktopApi } from '../../shell/desktopApi';
import { onDroppedFileError, onDroppedFileReceipt, onWindowDrag } from '../../shell/events';
import { isInsideShell } from '../../shell/shell';
import { WindowDragRegion } from '../common';
import { ComposeEditor } from './ComposeEditor';
import {
  accountOptionLabel,
  addAttachments,
  canSend,
  initialFormValues,
  readLocalFile,
  type ComposeAccount,
  type FormValues,
  type SendState,
} from './composeModel';
import type { ComposeSeed, DroppedAttachment } from './seeds';

export interface ComposeFormProps {
  accounts: ComposeAccount[];
  seed: ComposeSeed;
  sendState: SendState;
  /** True after a send whose outcome the server left unknown: the next send asks first. */
  deliveryUncertain: boolean;
  onSend: (values: FormValues) => void;
}

export function ComposeForm({ accounts, seed, sendState, deliveryUncertain, onSend }: ComposeFormProps) {
  const { t } = useTranslation();
  const [initial] = useState(() => initialFormValues(seed, accounts));
  const [accountId, setAccountId] = useState(initial.accountId);
  const [to, setTo] = useState(initial.to);
  const [cc, setCc] = useState(initial.cc);
  const [bcc, setBcc] = useState(initial.bcc);
  const [subject, setSubject] = useState(initial.subject);
  const [bodyHtml, setBodyHtml] = useState(initial.bodyHtml);
  const [showCopy, setShowCopy] = useState(initial.cc.trim() !== '' || initial.bcc.trim() !== '');
  const [attachments, setAttachments] = useState<DroppedAttachment[]>(initial.attachments);
  const attachmentsNow = useRef<DroppedAttachment[]>(initial.attachments);
  const [attachmentError, setAttachmentError] = useState<string | undefined>();
  const [dropZone, setDropZone] = useState(false);
  const pageDrop = useRef(false);
  const chooser = useRef<HTMLInputElement>(null);
  const busy = sendState !== 'idle';

  const values: FormValues = { accountId, to, cc, bcc, subject, bodyHtml, attachments };
  const sendable = canSend(values, sendState);
  const latest = useRef({ values, sendable, onSend });
  latest.current = { values, sendable, onSend };

  const add = useCallback(
    (items: DroppedAttachment[]) => {
      const result = addAttachments(attachmentsNow.current, items);
      if (result.kind === 'unchanged') return;
      if (result.kind === 'limit') {
        setAttachmentError(t('composer.attachmentLimit'));
        return;
      }
      attachmentsNow.current = result.list;
      setAttachments(result.list);
      setAttachmentError(undefined);
    },
    [t],
  );

  const addFiles = useCallback(
    async (files: File[]) => {
      try {
        add(await Promise.all(files.map(readLocalFile)));
      } catch {
        setAttachmentError(t('composer.attachmentReadError'));
      }
    },
    [add, t],
  );

  const remove = (index: number) => {
    const list = attachmentsNow.current.filter((_, i) => i !== index);
    attachmentsNow.current = list;
    setAttachments(list);
  };

  // Sending from anywhere in the window with Command or Control and Return.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Enter' || !(e.metaKey || e.ctrlKey)) return;
      e.preventDefault();
      if (latest.current.sendable) latest.current.onSend(latest.current.values);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  // Files dropped on the window: the shell's drag events and receipts, renewed with the busy flag.
  useEffect(() => {
    if (!isInsideShell()) return;
    let gone = false;
    const releases: (() => void)[] = [];
    const keep = (p: Promise<() => void>) =>
      p.then(
        (release) => (gone ? release() : releases.push(release)),
        () => {
          if (!gone) setAttachmentError(t('composer.attachmentReadError'));
        },
      );
    keep(onWindowDrag((kind) => setDropZone(kind === 'enter' || kind === 'over')));
    keep(
      onDroppedFileReceipt((receipt) => {
        if (busy) return;
        setTimeout(() => {
          if (pageDrop.current) {
            pageDrop.current = false;
            return;
          }
          desktopApi
            .readDroppedFiles(receipt)
            .then((items) => add(items as DroppedAttachment[]))
            .catch(() => setAttachmentError(t('composer.attachmentReadError')));
        }, 0);
      }),
    );
    keep(onDroppedFileError(() => setAttachmentError(t('composer.attachmentReadError'))));
    return () => {
      gone = true;
      for (const release of releases) release();
    };
  }, [busy, add, t]);

  const hasFiles = (e: React.DragEvent) => Array.from(e.dataTransfer?.types ?? []).includes('Files');

  return (
    <main
      className="compose-window"
      data-send-state={sendState}
      onDragEnter={(e) => {
        if (!hasFiles(e)) return;
        e.preventDefault();
        setDropZone(true);
      }}
      onDragOver={(e) => {
        if (!hasFiles(e)) return;
        e.preventDefault();
        e.dataTransfer.dropEffect = 'copy';
      }}
      onDragLeave={(e) => {
        const next = e.relatedTarget as Node | null;
        if (!next || !e.currentTarget.contains(next)) setDropZone(false);
      }}
      onDrop={(e) => {
        e.preventDefault();
        setDropZone(false);
        const files = Array.from(e.dataTransfer?.files ?? []);
        if (busy || files.length === 0) return;
        pageDrop.current = true;
        setTimeout(() => {
          pageDrop.current = false;
        }, 250);
        void addFiles(files);
      }}
    >
      <WindowDragRegion className="compose-titlebar" />
      <section className="compose-envelope" aria-label={t('composer.title')}>
        <div className="compose-field">
          <label htmlFor="compose-to">{t('composer.to')}</label>
          <input
            id="compose-to"
            autoFocus
            autoComplete="off"
            spellCheck={false}
            value={to}
            disabled={busy}
            onChange={(e) => setTo(e.target.value)}
          />
          <button
            type="button"
            className="compose-copy-toggle"
            aria-expanded={showCopy}
            disabled={busy}
            onClick={() => setShowCopy((s) => !s)}
          >
            {`${t('composer.cc')} · ${t('composer.bcc')}`}
          </button>
        </div>
        {showCopy ? (
          <>
            <div className="compose-field">
              <label htmlFor="compose-cc">{t('composer.cc')}</label>
              <input id="compose-cc" autoComplete="off" spellCheck={false} value={cc} disabled={busy} onChange={(e) => setCc(e.target.value)} />
            </div>
            <div className="compose-field">
              <label htmlFor="compose-bcc">{t('composer.bcc')}</label>
              <input id="compose-bcc" autoComplete="off" spellCheck={false} value={bcc} disabled={busy} onChange={(e) => setBcc(e.target.value)} />
            </div>
          </>
        ) : null}
        <div className="compose-field compose-from-field">
          <label htmlFor="compose-from">{t('composer.from')}</label>
          <span className="compose-account-select">
            <select id="compose-from" value={accountId} disabled={busy} onChange={(e) => setAccountId(e.target.value)}>
              {accounts.map((a) => (
                <option key={a.id} value={a.id}>
                  {accountOptionLabel(a)}
                </option>
              ))}
            </select>
            <IconChevronDown size={14} aria-hidden="true" />
          </span>
          {accounts.some((a) => a.id === accountId) ? (
            <span className="compose-account-ready" title={accounts.find((a) => a.id === accountId)?.email}>
              <IconCircleCheck size={15} aria-hidden="true" />
            </span>
          ) : null}
        </div>
        <div className="compose-field">
          <label htmlFor="compose-subject">{t('composer.subject')}</label>
          <input id="compose-subject" value={subject} disabled={busy} onChange={(e) => setSubject(e.target.value)} />
        </div>
      </section>
      <ComposeEditor value={bodyHtml} disabled={busy} onChange={setBodyHtml} />
      {dropZone ? (
        <div className="compose-drop-zone" aria-label={t('composer.dropFiles')}>
          <IconPaperclip size={22} aria-hidden="true" />
          <strong>{t('composer.dropFiles')}</strong>
          <span>{t('composer.dropFilesHint')}</span>
        </div>
      ) : null}
      <div className="compose-footer">
        {deliveryUncertain && sendState === 'idle' ? (
          <div className="compose-attachment-error compose-delivery-uncertain" role="alert">
            <IconAlertTriangle size={15} aria-hidden="true" />
            <span>{t('composer.deliveryUncertain')}</span>
          </div>
        ) : null}
        {attachmentError ? (
          <div className="compose-attachment-error" role="alert">
            <IconAlertTriangle size={15} aria-hidden="true" />
            <span>{attachmentError}</span>
          </div>
        ) : null}
        {attachments.length > 0 ? (
          <div className="compose-attachment-tray" aria-label={t('composer.attachments')}>
            {attachments.map((a, i) => (
              <span className="compose-attachment-chip" key={`${i}:${a.filename}`}>
                <IconPaperclip size={13} aria-hidden="true" />
                <span className="compose-attachment-name" title={a.filename}>
                  {a.filename}
                </span>
                <span className="compose-attachment-size">{formatByteSize(a.size_bytes)}</span>
                <button
                  type="button"
                  aria-label={t('composer.removeAttachment', { filename: a.filename })}
                  disabled={busy}
                  onClick={() => remove(i)}
                >
                  <IconX size={12} aria-hidden="true" />
                </button>
              </span>
            ))}
          </div>
        ) : null}
        <div className="compose-toolbar">
          <button
            type="button"
            className="compose-send-button"
            data-send-state={sendState}
            disabled={!sendable}
            onClick={() => onSend(values)}
          >
            <span className="compose-send-icon">{sendState === 'sent' ? <IconCheck size={15} /> : <IconSend size={15} />}</span>
            <span>
              {sendState === 'sending'
                ? t('composer.sending')
                : sendState === 'sent'
                  ? t('composer.sent')
                  : deliveryUncertain
                    ? t('composer.sendAnyway')
                    : t('actions.send')}
            </span>
            <kbd>{keyCombo(['Mod', 'Enter'])}</kbd>
          </button>
          <input
            ref={chooser}
            className="compose-attachment-input"
            type="file"
            multiple
            hidden
            onChange={(e) => {
              const files = Array.from(e.target.files ?? []);
              e.target.value = '';
              if (files.length > 0) void addFiles(files);
            }}
          />
          <button type="button" className="compose-attachment-button" disabled={busy} onClick={() => chooser.current?.click()}>
            <IconPaperclip size={15} aria-hidden="true" />
            <span>{t('composer.attach')}</span>
          </button>
          <span className="compose-format-label">{t('composer.richText')}</span>
        </div>
      </div>
    </main>
  );
}
