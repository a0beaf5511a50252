import { useMemo } from 'react';
import type { MailSummary } from '../../model/conversations';
import { ConversationReader } from './ConversationReader';
import { BodyCache } from './readerLogic';

// A reader window made in advance draws a made-up conversation once, out of sight, while it waits to be
// handed out: the reader's code runs for the first time and its styles are matched there, not in the
// 70-100 ms after a person's double click that its first drawing of a real message otherwise took.
// Nothing here reaches the back end: the bodies come from this file.

const SAMPLE_ACCOUNT = 'warmup';

function sample(id: string, minute: number, read: boolean): MailSummary {
  return {
    id,
    account_id: SAMPLE_ACCOUNT,
    mailbox: 'INBOX',
    uid: minute,
    thread_id: 'warmup-thread',
    from_name: 'Sample Sender',
    from_address: 'sender@example.invalid',
    to_addresses: 'reader@example.invalid',
    subject: 'Sample subject',
    snippet: 'Sample text',
    received_at: `2026-01-01T09:${String(minute).padStart(2, '0')}:00Z`,
    is_read: read,
    is_flagged: false,
    has_attachments: false,
  };
}

const BODIES: Record<string, unknown> = {
  'warmup-plain': { body_text: 'Sample text\n\nA second paragraph.', body_html: null, unsubscribe_kind: null, attachments: [] },
  'warmup-html': {
    body_text: 'Sample text',
    body_html: '<p>Sample <b>text</b> with <a href="https://example.invalid/">a link</a>.</p><table><tr><td>A</td><td>B</td></tr></table>',
    unsubscribe_kind: null,
    attachments: [],
  },
};

function WarmReader({ latestId }: { latestId: string }) {
  const messages = useMemo(() => [sample('warmup-earlier', 1, true), sample(latestId, 2, false)], [latestId]);
  const bodies = useMemo(() => new BodyCache(async (id) => BODIES[id] ?? BODIES['warmup-plain']), []);
  return <ConversationReader message={messages[1]} messages={messages} bodies={bodies} focusedMessageId={latestId} />;
}

export function ReaderWarmup() {
  return (
    <div className="reader-window-warmup" aria-hidden="true" inert>
      <WarmReader latestId="warmup-plain" />
      <WarmReader latestId="warmup-html" />
    </div>
  );
}
