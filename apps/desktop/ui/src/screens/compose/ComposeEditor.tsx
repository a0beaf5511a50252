import {
  IconBlockquote,
  IconBold,
  IconClearFormatting,
  IconCode,
  IconItalic,
  IconLink,
  IconList,
  IconListNumbers,
  IconStrikethrough,
  IconUnderline,
} from '@tabler/icons-react';
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { escapeHtml, sanitizeComposeHtml } from './composeHtml';

interface Command {
  key: string;
  command: string;
  argument?: string;
  icon: ReactNode;
}

const ICON = 15;
const GROUPS: Command[][] = [
  [
    { key: 'bold', command: 'bold', icon: <IconBold size={ICON} /> },
    { key: 'italic', command: 'italic', icon: <IconItalic size={ICON} /> },
    { key: 'underline', command: 'underline', icon: <IconUnderline size={ICON} /> },
    { key: 'strikethrough', command: 'strikeThrough', icon: <IconStrikethrough size={ICON} /> },
  ],
  [
    { key: 'quote', command: 'formatBlock', argument: 'blockquote', icon: <IconBlockquote size={ICON} /> },
    { key: 'code', command: 'formatBlock', argument: 'pre', icon: <IconCode size={ICON} /> },
    { key: 'bulletedList', command: 'insertUnorderedList', icon: <IconList size={ICON} /> },
    { key: 'numberedList', command: 'insertOrderedList', icon: <IconListNumbers size={ICON} /> },
  ],
];

/** The message body: an editable region kept clean after every change, and its formatting toolbar. */
export function ComposeEditor({ value, disabled, onChange }: { value: string; disabled: boolean; onChange: (html: string) => void }) {
  const { t } = useTranslation();
  const region = useRef<HTMLDivElement>(null);
  const last = useRef<string | null>(null);
  const savedRange = useRef<Range | null>(null);
  const [linkOpen, setLinkOpen] = useState(false);
  const [linkUrl, setLinkUrl] = useState('');

  useEffect(() => {
    const el = region.current;
    if (!el || value === last.current) return;
    el.innerHTML = value;
    last.current = value;
  }, [value]);

  const settle = () => {
    const el = region.current;
    if (!el) return;
    const clean = sanitizeComposeHtml(el.innerHTML, true);
    if (clean !== el.innerHTML) el.innerHTML = clean;
    last.current = clean;
    onChange(clean);
  };

  const run = (command: string, argument?: string) => {
    if (disabled) return;
    region.current?.focus();
    document.execCommand(command, false, argument);
    settle();
  };

  const toggleLink = () => {
    if (disabled) return;
    const selection = window.getSelection();
    savedRange.current = selection && selection.rangeCount > 0 ? selection.getRangeAt(0).cloneRange() : null;
    setLinkOpen((open) => !open);
  };

  const applyLink = () => {
    const url = linkUrl.trim();
    if (url === '' || disabled) return;
    region.current?.focus();
    const selection = window.getSelection();
    if (selection && savedRange.current) {
      selection.removeAllRanges();
      selection.addRange(savedRange.current);
    }
    document.execCommand('createLink', false, url);
    settle();
    setLinkUrl('');
    setLinkOpen(false);
  };

  const onPaste = (e: React.ClipboardEvent<HTMLDivElement>) => {
    e.preventDefault();
    if (disabled) return;
    const html = e.clipboardData.getData('text/html');
    const inserted = html
      ? sanitizeComposeHtml(html)
      : escapeHtml(e.clipboardData.getData('text/plain')).replace(/\r\n?/g, '\n').replace(/\n/g, '<br>');
    document.execCommand('insertHTML', false, inserted);
    settle();
  };

  const button = (c: Command) => (
    <button
      key={c.key}
      type="button"
      className="compose-format-button"
      aria-label={t(`composer.format.${c.key}`)}
      title={t(`composer.format.${c.key}`)}
      disabled={disabled}
      onMouseDown={(e) => e.preventDefault()}
      onClick={() => run(c.command, c.argument)}
    >
      {c.icon}
    </button>
  );

  return (
    <section className="compose-rich-editor" aria-label={t('composer.formatting')}>
      <div
        ref={region}
        className="compose-editor"
        role="textbox"
        aria-multiline="true"
        aria-label={t('composer.body')}
        aria-placeholder={t('composer.body')}
        data-placeholder={t('composer.body')}
        contentEditable={!disabled}
        suppressContentEditableWarning
        aria-disabled={disabled ? 'true' : undefined}
        onInput={settle}
        onPaste={onPaste}
        onDrop={(e) => e.preventDefault()}
        onDragOver={(e) => e.preventDefault()}
      />
      <div className="compose-format-toolbar" role="toolbar" aria-label={t('composer.formatting')}>
        {GROUPS[0].map(button)}
        <span className="compose-format-separator" aria-hidden="true" />
        {GROUPS[1].map(button)}
        <span className="compose-format-separator" aria-hidden="true" />
        <button
          type="button"
          className="compose-format-button"
          aria-label={t('composer.format.link')}
          title={t('composer.format.link')}
          aria-expanded={linkOpen}
          disabled={disabled}
          onMouseDown={(e) => e.preventDefault()}
          onClick={toggleLink}
        >
          <IconLink size={ICON} />
        </button>
        {button({ key: 'clear', command: 'removeFormat', icon: <IconClearFormatting size={ICON} /> })}
        {linkOpen ? (
          <form
            className="compose-link-form"
            noValidate
            onSubmit={(e) => {
              e.preventDefault();
              applyLink();
            }}
          >
            <label className="sr-only" htmlFor="compose-link-url">
              {t('composer.format.linkUrl')}
            </label>
            <input
              id="compose-link-url"
              type="text"
              inputMode="url"
              placeholder={t('composer.format.linkUrl')}
              value={linkUrl}
              disabled={disabled}
              autoFocus
              onChange={(e) => setLinkUrl(e.target.value)}
            />
            <button type="submit" disabled={disabled || linkUrl.trim() === ''}>
              {t('composer.format.applyLink')}
            </button>
          </form>
        ) : null}
      </div>
    </section>
  );
}
