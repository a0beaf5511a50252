import { IconChevronDown } from '@tabler/icons-react';
import { useEffect, useId, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { prepareMessageHtml } from '../../mail-html/prepare';
import { desktopApi } from '../../shell/desktopApi';
import { mountIsolatedDocument } from './isolatedDocument';

const SCHEME_ATTRIBUTE = 'data-mantine-color-scheme';

function pageIsDark(): boolean {
  return document.documentElement.getAttribute(SCHEME_ATTRIBUTE) === 'dark';
}

/** Follows the colour scheme the theme keeps on the page's root element. */
function usePageDark(): boolean {
  const [dark, setDark] = useState(pageIsDark);
  useEffect(() => {
    const observer = new MutationObserver(() => setDark(pageIsDark()));
    observer.observe(document.documentElement, { attributes: true, attributeFilter: [SCHEME_ATTRIBUTE] });
    setDark(pageIsDark());
    return () => observer.disconnect();
  }, []);
  return dark;
}

export interface HtmlMessageProps {
  html: string;
  title: string;
  showHistoryLabel: string;
  hideHistoryLabel: string;
  onMailto?: (url: string) => void;
}

export function HtmlMessage({ html, title, showHistoryLabel, hideHistoryLabel, onMailto }: HtmlMessageProps) {
  const pageDark = usePageDark();
  const prepared = useMemo(() => prepareMessageHtml(html, pageDark), [html, pageDark]);
  const [historyOpen, setHistoryOpen] = useState(false);
  const [shownHtml, setShownHtml] = useState(html);
  if (shownHtml !== html) {
    setShownHtml(html);
    setHistoryOpen(false);
  }
  const regionRef = useRef<HTMLDivElement>(null);
  const historyRef = useRef<HTMLDivElement>(null);
  const historyId = useId();

  useLayoutEffect(
    () => mountIsolatedDocument(regionRef.current, prepared.document, true, { onMailto, openExternal: desktopApi.openExternal }),
    [prepared, onMailto],
  );
  useLayoutEffect(
    () => mountIsolatedDocument(historyRef.current, prepared.historyDocument, false, { onMailto, openExternal: desktopApi.openExternal }),
    [prepared, onMailto],
  );

  return (
    <div
      ref={regionRef}
      className={prepared.dark ? 'html-message html-message--dark' : 'html-message'}
      role="document"
      aria-label={title}
      // The containment keeps a message's fixed positioning inside the region: it beats the wrapper's own
      // static position, so only this stops a full-window overlay.
      style={{ contain: 'layout paint', isolation: 'isolate' }}
    >
      {prepared.historyDocument ? (
        <div style={{ marginTop: 8 }}>
          <button
            type="button"
            className="html-message-history-toggle"
            aria-expanded={historyOpen}
            aria-controls={historyId}
            onClick={() => setHistoryOpen((open) => !open)}
            style={{
              display: 'inline-flex', alignItems: 'center', gap: 7, minHeight: 44, padding: '8px 10px',
              background: 'transparent', border: 0, borderRadius: 8, color: 'inherit', font: 'inherit',
              fontWeight: 600, cursor: 'pointer',
            }}
          >
            <IconChevronDown
              size={18}
              aria-hidden="true"
              style={{ transform: historyOpen ? 'rotate(180deg)' : 'none', transition: 'transform 120ms ease' }}
            />
            {historyOpen ? hideHistoryLabel : showHistoryLabel}
          </button>
          <div id={historyId} aria-hidden={!historyOpen} style={{ display: historyOpen ? 'block' : 'none' }}>
            <div ref={historyRef} data-pelso-email-surface="history" />
          </div>
        </div>
      ) : null}
    </div>
  );
}
