import { ActionIcon, Avatar, Button, Loader, Menu, Tooltip } from '@mantine/core';
import {
  IconArrowBackUp,
  IconArrowBackUpDouble,
  IconArrowForwardUp,
  IconChevronDown,
  IconChevronUp,
  IconDotsVertical,
  IconDownload,
  IconFile,
  IconPaperclip,
} from '@tabler/icons-react';
import { useCallback, useEffect, useState, type MouseEvent } from 'react';
import { useTranslation } from 'react-i18next';
import type { MailSummary } from '../../model/conversations';
import { desktopApi, MessageContentError, type ContentErrorKind } from '../../shell/desktopApi';
import { messageParticipants, showsRawList, type ParsedAddress } from './addresses';
import { openMailtoLink } from '../compose/start';
import { HtmlMessage } from './HtmlMessage';
import { PlainTextMessage } from './PlainTextMessage';
import { formatByteSize } from '../../model/byteSize';
import { formatReaderDate, senderLabel, visibleAttachments, type MessageBody } from './readerLogic';
import { inertText } from '../../model/displayText';

export interface AddressCallbacks {
  onComposeTo?: (address: string) => void;
  onAddressContextMenu?: (address: string) => void;
}

function selectionTouches(element: Element): boolean {
  const selection = window.getSelection();
  if (!selection || selection.isCollapsed || selection.toString() === '') return false;
  for (let i = 0; i < selection.rangeCount; i += 1) if (selection.getRangeAt(i).intersectsNode(element)) return true;
  return false;
}

function AddressButton({ address, onComposeTo, onAddressContextMenu }: { address: string } & AddressCallbacks) {
  const { t } = useTranslation();
  return (
    <button
      type="button"
      className="recipient-address"
      aria-label={t('reader.emailAddress', { address: inertText(address) })}
      onClick={(e: MouseEvent<HTMLButtonElement>) => {
        e.stopPropagation();
        // A user selecting text across the address is not asking to write to it.
        if (selectionTouches(e.currentTarget)) return;
        onComposeTo?.(address);
      }}
      onContextMenu={(e) => {
        e.preventDefault();
        e.stopPropagation();
        onAddressContextMenu?.(address);
      }}
    >
      {inertText(address)}
    </button>
  );
}

function RecipientList({ values, raw, ...callbacks }: { values: ParsedAddress[]; raw?: string | null } & AddressCallbacks) {
  if (showsRawList(raw, values)) return <span className="recipient-address-list">{inertText(raw ?? '')}</span>;
  return (
    <span className="recipient-address-list">
      {values.map((v, i) => (
        <span key={`${v.address}-${i}`}>
          {i > 0 ? ', ' : null}
          {v.name ? <span className="recipient-address-name">{inertText(v.name)} </span> : null}
          <AddressButton address={v.address} {...callbacks} />
        </span>
      ))}
    </span>
  );
}

const raw = (m: MailSummary, key: string): string | null => (typeof m[key] === 'string' ? (m[key] as string) : null);

export interface ThreadMessageProps extends AddressCallbacks {
  message: MailSummary;
  isSent: boolean;
  isLatest: boolean;
  isExpanded: boolean;
  canCollapse: boolean;
  onToggleExpanded: () => void;
  loadContent: (messageId: string) => Promise<MessageBody>;
  /** A body that has already loaded, drawn with the card's first frame. */
  peekContent?: (messageId: string) => MessageBody | undefined;
  actionsDisabled?: boolean;
  threadUnread?: boolean;
  onArchive?: () => void;
  onSpam?: () => void;
  onTrash?: () => void;
  onToggleRead?: (read: boolean) => void;
  onPermanentDelete?: (message: MailSummary) => void;
  onReply?: () => void;
  onReplyAll?: () => void;
  onForward?: () => void;
  onSendAgain?: () => void;
  unsubscribeLoading?: boolean;
  /** Answers whether the request went out; the control then leaves the card. */
  onUnsubscribe?: (message: MailSummary) => Promise<boolean> | void;
  /** The translated body while the conversation view shows a translation. */
  translatedContent?: { body_text: string; body_html?: string | null };
}

export function ThreadMessage(props: ThreadMessageProps) {
  const { message, isSent, isExpanded, canCollapse, onToggleExpanded, loadContent, peekContent } = props;
  const { t } = useTranslation();
  const [body, setBody] = useState<MessageBody | null>(() => (isExpanded ? (peekContent?.(message.id) ?? null) : null));
  const [loading, setLoading] = useState(false);
  const [unsubscribedId, setUnsubscribedId] = useState<string | null>(null);
  const [failure, setFailure] = useState<ContentErrorKind | null>(null);
  const [retries, setRetries] = useState(0);
  const [saving, setSaving] = useState<string | null>(null);
  const [attachmentStatus, setAttachmentStatus] = useState<string | null>(null);
  const [exporting, setExporting] = useState(false);
  const [exportStatus, setExportStatus] = useState<string | null>(null);
  const [detailsOpen, setDetailsOpen] = useState(false);
  const [bodyOf, setBodyOf] = useState(message.id);
  // A mailto link in the message opens a filled compose window from this message's account.
  const accountId = message.account_id;
  const onMailto = useCallback((url: string) => {
    void openMailtoLink(url, accountId).catch((e) => console.error('Could not open the compose window', e));
  }, [accountId]);
  if (bodyOf !== message.id) {
    setBodyOf(message.id);
    setBody(isExpanded ? (peekContent?.(message.id) ?? null) : null);
  }

  useEffect(() => {
    if (!isExpanded) return;
    const known = peekContent?.(message.id);
    if (known) {
      setBody(known);
      setFailure(null);
      setLoading(false);
      return;
    }
    let current = true;
    setLoading(true);
    setFailure(null);
    loadContent(message.id).then(
      (loaded) => {
        if (!current) return;
        setBody(loaded);
        setLoading(false);
      },
      (e: unknown) => {
        if (!current) return;
        setFailure(e instanceof MessageContentError ? e.kind : 'transient');
        setLoading(false);
      },
    );
    return () => {
      current = false;
    };
  }, [isExpanded, message.id, retries, loadContent, peekContent]);

  const sender = inertText(senderLabel(message));
  const participants = messageParticipants(message);
  const shownAttachments = body ? visibleAttachments(body.attachments) : [];
  const attachmentMark = body ? shownAttachments.length > 0 : message.has_attachments;
  const date = formatReaderDate(message.received_at);
  const subject = inertText(typeof message.subject === 'string' ? message.subject : '');
  const snippet = inertText(typeof message.snippet === 'string' ? message.snippet : '');
  const address = { onComposeTo: props.onComposeTo, onAddressContextMenu: props.onAddressContextMenu };

  if (!isExpanded) {
    const descriptionId = `thread-message-description-${message.id}`;
    return (
      <section className="thread-message thread-message-collapsed" aria-label={t('reader.messageFrom', { sender })} data-message-id={message.id}>
        <button
          type="button"
          className="thread-message-summary"
          aria-expanded="false"
          aria-label={t('reader.expandMessage', { sender })}
          aria-describedby={descriptionId}
          onClick={onToggleExpanded}
        >
          <Avatar className="thread-message-summary-avatar" aria-hidden="true" size={28} radius="md" color="ember">
            {sender.slice(0, 1).toUpperCase()}
          </Avatar>
          <span className="thread-message-summary-meta">
            <span className="thread-message-summary-sender">
              {sender}
              {isSent ? <span className="sent-by-you">{t('reader.sentByYou')}</span> : null}
            </span>
            <span className="thread-message-summary-snippet" dir="auto">{snippet}</span>
          </span>
          <span id={descriptionId} className="reader-visually-hidden">
            {`${snippet}. ${date}${attachmentMark ? `. ${t('inbox.attachment')}` : ''}`}
          </span>
          {attachmentMark ? (
            <IconPaperclip className="thread-message-summary-attachment" size={14} role="img" aria-label={t('inbox.attachment')} />
          ) : null}
          <time className="reader-date">{date}</time>
        </button>
      </section>
    );
  }

  const saveOne = async (attachmentId: string) => {
    if (saving) return;
    setSaving(attachmentId);
    try {
      await desktopApi.saveAttachment(message.id, attachmentId);
      setAttachmentStatus(t('attachments.saved', { count: 1 }));
    } catch {
      setAttachmentStatus(t('attachments.saveError'));
    }
    setSaving(null);
  };
  const saveAll = async () => {
    if (saving || shownAttachments.length < 2) return;
    setSaving('all');
    try {
      const paths = await desktopApi.saveAllAttachments(message.id);
      setAttachmentStatus(t('attachments.saved', { count: paths.length }));
    } catch {
      setAttachmentStatus(t('attachments.saveError'));
    }
    setSaving(null);
  };
  const exportMessage = async () => {
    if (exporting) return;
    setExporting(true);
    setExportStatus(null);
    try {
      const path = await desktopApi.exportMessage(message.id);
      setExportStatus(t('reader.exportSuccess', { path }));
    } catch {
      setExportStatus(t('reader.exportError'));
    }
    setExporting(false);
  };

  const detailRows: [string, ParsedAddress[], string | null][] = [
    [t('composer.from'), participants.from ? [participants.from] : [], raw(message, 'from_address')],
    [t('composer.to'), participants.to, raw(message, 'to_addresses')],
    [t('composer.cc'), participants.cc, raw(message, 'cc_addresses')],
    [t('composer.bcc'), participants.bcc, raw(message, 'bcc_addresses')],
    [t('reader.replyTo'), participants.replyTo, raw(message, 'reply_to_addresses')],
  ];

  const shownBody = props.translatedContent ?? body;
  let content: React.ReactNode;
  if (loading) {
    const partial = typeof message.content_state === 'string' && message.content_state !== 'complete';
    content = (
      <div className="message-body" role="status">
        <Loader size="xs" /> {partial ? t('reader.bodyLoading') : t('reader.loadingContent')}
      </div>
    );
  } else if (failure) {
    content = (
      <div className="message-body">
        <p>{t(`reader.contentError.${failure}`)}</p>
        {failure === 'transient' ? (
          <Button size="xs" variant="default" onClick={() => setRetries((n) => n + 1)}>
            {t('actions.retry')}
          </Button>
        ) : null}
      </div>
    );
  } else if (shownBody?.body_html) {
    content = (
      <HtmlMessage html={shownBody.body_html} title={subject} showHistoryLabel={t('reader.showHistory')} hideHistoryLabel={t('reader.hideHistory')} onMailto={onMailto} />
    );
  } else {
    content = <PlainTextMessage text={shownBody?.body_text ?? ''} />;
  }

  const unsubscribeKind = body?.unsubscribe_kind ?? (typeof message.unsubscribe_kind === 'string' ? message.unsubscribe_kind : null);
  return (
    <section className="thread-message thread-message-expanded" aria-label={t('reader.messageFrom', { sender })} data-message-id={message.id}>
      <div className="sender-card" data-sent={isSent ? 'true' : 'false'}>
        <Avatar className="sender-avatar" color="ember" radius="md">{sender.slice(0, 1).toUpperCase()}</Avatar>
        <div className="sender-meta">
          <div className="sender-name">
            {participants.from ? (
              <>
                {participants.from.name ? <span dir="auto">{inertText(participants.from.name)} </span> : null}
                <AddressButton address={participants.from.address} {...address} />
              </>
            ) : (
              <>
                {message.from_name ? <span dir="auto">{inertText(message.from_name)} </span> : null}
                <span className="sender-address">{inertText(message.from_address)}</span>
              </>
            )}
            {isSent ? <span className="sent-by-you">{t('reader.sentByYou')}</span> : null}
          </div>
          <div className="recipient-summary">
            <button
              type="button"
              className="recipient-summary-toggle"
              aria-expanded={detailsOpen}
              aria-label={detailsOpen ? t('reader.hideRecipientDetails') : t('reader.showRecipientDetails')}
              onClick={() => setDetailsOpen((open) => !open)}
            >
              <IconChevronDown className="recipient-summary-chevron" size={12} aria-hidden="true" /> {t('composer.to')}
            </button>{' '}
            <RecipientList values={participants.to} raw={raw(message, 'to_addresses')} {...address} />
          </div>
          {detailsOpen ? (
            <dl className="recipient-details">
              {detailRows
                .filter(([, values, text]) => values.length > 0 || (text ?? '').trim() !== '')
                .map(([label, values, text]) => (
                  <div key={label} className="recipient-detail-row">
                    <dt>{label}</dt>
                    <dd>
                      <RecipientList values={values} raw={text} {...address} />
                    </dd>
                  </div>
                ))}
            </dl>
          ) : null}
          {props.isLatest && unsubscribeKind && props.onUnsubscribe && unsubscribedId !== message.id ? (
            <Button size="compact-xs" variant="default" className="reader-unsubscribe" loading={props.unsubscribeLoading}
              onClick={() => void Promise.resolve(props.onUnsubscribe?.(message)).then((sent) => sent && setUnsubscribedId(message.id))}>
              {t('actions.unsubscribe')}
            </Button>
          ) : null}
        </div>
        <time className="reader-date" dateTime={message.received_at}>{date}</time>
        <Tooltip label={t('actions.reply')}>
          <ActionIcon variant="subtle" color="gray" className="reader-header-action reader-quick-reply" aria-label={t('reader.quickReply')}
            onClick={props.onReply}>
            <IconArrowBackUp size={16} />
          </ActionIcon>
        </Tooltip>
        <Menu position="bottom-end" width={180}>
          <Menu.Target>
            <Tooltip label={t('actions.more')}>
              <ActionIcon variant="subtle" color="gray" className="reader-header-action reader-more-actions" aria-label={t('actions.more')}>
                <IconDotsVertical size={16} />
              </ActionIcon>
            </Tooltip>
          </Menu.Target>
          <Menu.Dropdown>
            <Menu.Item className="reader-menu-reply-all" onClick={props.onReplyAll}>
              {t('actions.replyAll')}
            </Menu.Item>
            <Menu.Item className="reader-menu-forward" onClick={props.onForward}>
              {t('actions.forward')}
            </Menu.Item>
            {isSent ? (
              <Menu.Item className="reader-menu-send-again" onClick={props.onSendAgain}>
                {t('actions.sendAgain')}
              </Menu.Item>
            ) : null}
            <Menu.Item
              className="reader-export-message"
              disabled={exporting}
              leftSection={exporting ? <Loader size={12} /> : null}
              onClick={() => void exportMessage()}
            >
              {t('actions.exportMessage')}
            </Menu.Item>
            <Menu.Item className="reader-menu-archive" disabled={props.actionsDisabled} onClick={props.onArchive}>
              {t('actions.archive')}
            </Menu.Item>
            <Menu.Item className="reader-menu-read" disabled={props.actionsDisabled} onClick={() => props.onToggleRead?.(!!props.threadUnread)}>
              {props.threadUnread ? t('actions.markRead') : t('actions.markUnread')}
            </Menu.Item>
            <Menu.Item className="reader-menu-spam" disabled={props.actionsDisabled} onClick={props.onSpam}>
              {t('actions.spam')}
            </Menu.Item>
            <Menu.Item className="reader-menu-trash" disabled={props.actionsDisabled} onClick={props.onTrash}>
              {t('actions.delete')}
            </Menu.Item>
            <Menu.Item className="reader-permanent-delete" color="red" disabled={props.actionsDisabled}
              onClick={() => props.onPermanentDelete?.(message)}>
              {t('actions.permanentlyDelete')}
            </Menu.Item>
          </Menu.Dropdown>
        </Menu>
        {canCollapse ? (
          <Tooltip label={t('reader.collapseMessage', { sender })}>
            <ActionIcon variant="subtle" color="gray" className="reader-header-action" aria-label={t('reader.collapseMessage', { sender })}
              aria-expanded="true" onClick={onToggleExpanded}>
              <IconChevronUp size={16} />
            </ActionIcon>
          </Tooltip>
        ) : null}
      </div>
      {exportStatus ? <p className="attachment-status" role="status">{exportStatus}</p> : null}
      {content}
      <div className="reader-reply-actions" aria-label={t('actions.reply')}>
        <Button size="xs" variant="default" className="reader-reply" leftSection={<IconArrowBackUp size={14} />} onClick={props.onReply}>
          {t('actions.reply')}
        </Button>
        <Button size="xs" variant="default" className="reader-reply-all" leftSection={<IconArrowBackUpDouble size={14} />} onClick={props.onReplyAll}>
          {t('actions.replyAll')}
        </Button>
        <Button size="xs" variant="default" className="reader-forward" leftSection={<IconArrowForwardUp size={14} />} onClick={props.onForward}>
          {t('actions.forward')}
        </Button>
      </div>
      {!loading && shownAttachments.length > 0 ? (
        <section className="attachment-panel" aria-label={t('attachments.title')}>
          <div className="attachment-panel-heading">
            <IconPaperclip size={15} className="attachment-icon" />
            <span className="attachment-panel-label">{t('attachments.title')}</span>
            <span className="attachment-panel-hint">{t('attachments.downloadHint')}</span>
            {shownAttachments.length > 1 ? (
              <Button size="xs" variant="default" className="attachment-save-all" loading={saving === 'all'} disabled={saving !== null}
                onClick={() => void saveAll()}>
                {t('attachments.saveAll')}
              </Button>
            ) : null}
          </div>
          {shownAttachments.map((a) => (
            <div key={a.id} className="attachment-row" data-attachment-id={a.id}>
              <IconFile size={18} className="attachment-icon" />
              <div className="attachment-details">
                <strong>{a.filename}</strong>
                <div>
                  {formatByteSize(a.size_bytes)} · {a.mime_type}
                  {a.is_inline ? ` · ${t('attachments.inline')}` : ''}
                </div>
                {a.is_potentially_unsafe ? <div className="attachment-warning">{t('attachments.unsafe')}</div> : null}
              </div>
              <Tooltip label={t('attachments.save', { filename: a.filename })}>
                <ActionIcon variant="subtle" className="attachment-save" aria-label={t('attachments.save', { filename: a.filename })}
                  loading={saving === a.id} disabled={saving !== null} onClick={() => void saveOne(a.id)}>
                  <IconDownload size={16} />
                </ActionIcon>
              </Tooltip>
            </div>
          ))}
          {attachmentStatus ? <p className="attachment-status" role="status">{attachmentStatus}</p> : null}
        </section>
      ) : null}
    </section>
  );
}
