// @vitest-environment jsdom
import { MantineProvider } from '@mantine/core';
import { act, createElement } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { I18nextProvider } from 'react-i18next';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createI18n } from '../../i18n/i18n';
import type { MailSummary } from '../../model/conversations';
import { MessageContentError } from '../../shell/desktopApi';
import type { AttachmentInfo, MessageBody } from './readerLogic';
import { ThreadMessage, type ThreadMessageProps } from './ThreadMessage';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const message: MailSummary = {
  id: 'm1', account_id: 'acc', mailbox: 'INBOX', uid: 1, thread_id: 't', from_address: 'ann@example.org', from_name: 'Ann Lee',
  to_addresses: 'me@example.org, undisclosed-recipients', subject: 'Photos', snippet: 'See attached', received_at: '2024-01-01T10:00:00Z',
  is_read: true, has_attachments: true,
};
const file = (id: string, presentation = 'downloadable'): AttachmentInfo => ({
  id, filename: `${id}.jpg`, mime_type: 'image/jpeg', size_bytes: 1536, is_inline: false, presentation, is_potentially_unsafe: id === 'run',
});
const body = (attachments: AttachmentInfo[]): MessageBody => ({ body_text: 'Hello', body_html: null, unsubscribe_kind: null, attachments });

let root: Root | undefined;
let container: HTMLElement;
async function render(props: Partial<ThreadMessageProps>) {
  const all: ThreadMessageProps = {
    message, isSent: false, isLatest: true, isExpanded: true, canCollapse: true, onToggleExpanded: () => {},
    loadContent: async () => body([]), ...props,
  };
  await act(async () =>
    root!.render(createElement(I18nextProvider, { i18n: createI18n('en') }, createElement(MantineProvider, null, createElement(ThreadMessage, all)))),
  );
  await act(async () => { await new Promise((r) => setTimeout(r, 0)); });
}
const buttons = (selector: string) => [...container.querySelectorAll(selector)] as HTMLButtonElement[];

beforeEach(() => {
  window.matchMedia = ((query: string) => ({
    matches: false, media: query, addListener() {}, removeListener() {}, addEventListener() {}, removeEventListener() {}, dispatchEvent: () => false,
  })) as unknown as typeof window.matchMedia;
  container = document.createElement('div');
  document.body.append(container);
  root = createRoot(container);
});
afterEach(async () => {
  await act(async () => root?.unmount());
  document.body.replaceChildren();
  delete window.__PELSO__;
});

describe('a message card', () => {
  it('draws a body that has already loaded with its first frame, without asking for it again', async () => {
    const loadContent = vi.fn(() => new Promise<MessageBody>(() => {}));
    const all: ThreadMessageProps = {
      message, isSent: false, isLatest: true, isExpanded: true, canCollapse: true, onToggleExpanded: () => {},
      loadContent, peekContent: (id) => (id === 'm1' ? body([]) : undefined),
    };
    await act(async () =>
      root!.render(createElement(I18nextProvider, { i18n: createI18n('en') }, createElement(MantineProvider, null, createElement(ThreadMessage, all)))),
    );
    expect(container.querySelector('.message-body')?.textContent).toBe('Hello');
    expect(loadContent).not.toHaveBeenCalled();
  });

  it('lists only the files to save, with their sizes and warnings, and no Save all for a single one', async () => {
    await render({ loadContent: async () => body([file('inline-logo', 'embedded'), file('run')]) });
    const rows = [...container.querySelectorAll('.attachment-row')];
    expect(rows.map((r) => r.getAttribute('data-attachment-id'))).toEqual(['run']);
    expect(rows[0].querySelector('.attachment-details div')!.textContent).toBe('2 KB · image/jpeg');
    expect(rows[0].querySelector('.attachment-warning')!.textContent).toBe('This file may run software. Only open it if you trust the sender.');
    expect(buttons('.attachment-save-all')).toEqual([]);
  });

  it('shows no panel, and drops the paperclip once collapsed, when every file is shown in the body', async () => {
    await render({ loadContent: async () => body([file('a', 'embedded')]) });
    expect(container.querySelector('.attachment-panel')).toBeNull();
    await render({ isExpanded: false, loadContent: async () => body([file('a', 'embedded')]) });
    expect(container.querySelector('.thread-message-summary-attachment')).toBeNull();
  });

  it('keeps every save button disabled while one file saves, then tells where it went', async () => {
    let finish: (path: string) => void = () => {};
    const invoke = vi.fn((cmd: string) => (cmd === 'save_attachment' ? new Promise((r) => (finish = r)) : Promise.reject(new Error(cmd))));
    window.__PELSO__ = { label: 'reader-1', invoke, listen: async () => () => {}, emitTo: async () => {}, Channel: class { id = 1; } } as never;
    await render({ loadContent: async () => body([file('a'), file('b')]) });
    await act(async () => buttons('.attachment-save')[0].click());
    expect(invoke).toHaveBeenCalledWith('save_attachment', { messageId: 'm1', attachmentId: 'a' });
    expect(buttons('.attachment-save').every((b) => b.disabled)).toBe(true);
    expect(buttons('.attachment-save-all')[0].disabled).toBe(true);
    await act(async () => buttons('.attachment-save')[1].click());
    expect(invoke).toHaveBeenCalledTimes(1);
    await act(async () => finish('/home/u/Downloads/a.jpg'));
    expect(container.querySelector('.attachment-status')!.textContent).toBe('Saved 1 attachment to Downloads');
    expect(buttons('.attachment-save').some((b) => b.disabled)).toBe(false);
  });

  it.each([
    ['resource_limit', 'This message is too large or complex for Pelso to open.', false],
    ['malformed', 'This message is malformed and cannot be opened.', false],
    ['transient', 'This message could not be fetched from the mail server.', true],
  ] as const)('tells a %s failure and offers a retry only for a passing one', async (kind, text, retry) => {
    const loadContent = vi.fn(async (): Promise<MessageBody> => { throw new MessageContentError(kind); });
    await render({ loadContent });
    expect(container.querySelector('.message-body p')!.textContent).toBe(text);
    const again = [...container.querySelectorAll('.message-body button')] as HTMLButtonElement[];
    expect(again.length).toBe(retry ? 1 : 0);
    if (retry) {
      loadContent.mockResolvedValueOnce(body([]));
      await act(async () => again[0].click());
      await act(async () => { await new Promise((r) => setTimeout(r, 0)); });
      expect(container.querySelector('.message-body')!.textContent).toBe('Hello');
      expect(loadContent).toHaveBeenCalledTimes(2);
    }
  });

  it('shows a sender, a snippet and recipients a stranger wrote in the order they were written, collapsed and open', async () => {
    const BIDI = /[\u202A-\u202E\u2066-\u2069\u200E\u200F\u061C]/;
    const hostile: MailSummary = {
      ...message, from_name: 'Mallory \u202Egpj.exe\u202C', from_address: 'mallory@example.org', subject: '\u200FQuarterly plan',
      snippet: 'Invoice \u202Egpj.exe\u202C attached', to_addresses: '\u202EZed\u202C <zed@example.org>, \u061CAmy <amy@example.org>',
      cc_addresses: '\u202Ejoe@example.org, undisclosed-recipients',
    };
    await render({ message: hostile, isExpanded: false });
    expect(container.querySelector('.thread-message-summary-sender')!.textContent).toBe('Mallory gpj.exe');
    expect(container.querySelector('.thread-message-summary-snippet')!.textContent).toBe('Invoice gpj.exe attached');
    expect(container.textContent).not.toMatch(BIDI);
    expect(container.querySelector('.thread-message')!.getAttribute('aria-label')).not.toMatch(BIDI);
    await render({ message: hostile, isExpanded: true });
    expect(container.querySelector('.sender-name')!.textContent).toBe('Mallory gpj.exe mallory@example.org');
    expect(container.querySelector('.recipient-summary .recipient-address-list')!.textContent).toBe('Zed zed@example.org, Amy amy@example.org');
    await act(async () => buttons('.recipient-summary-toggle')[0].click());
    const rows = [...container.querySelectorAll('.recipient-detail-row')].map((r) => r.textContent);
    expect(rows).toContain('Ccjoe@example.org, undisclosed-recipients');
    expect(container.textContent).not.toMatch(BIDI);
  });

  it('shows a recipient header with an entry that does not parse as its raw text', async () => {
    await render({});
    expect(container.querySelector('.recipient-summary .recipient-address-list')!.textContent).toBe('me@example.org, undisclosed-recipients');
    expect(container.querySelector('.recipient-summary .recipient-address')).toBeNull();
  });
});
