// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import type { MailConversation, MailSummary } from '../../model/conversations';
import { sanitizeComposeHtml } from './composeHtml';
import {
  buildForwardQuote,
  buildReplyQuote,
  forwardSeed,
  forwardSubject,
  localDateTime,
  parseMailtoUrl,
  replySeed,
  replySubject,
  sendAgainSeed,
} from './seeds';
import { conversationForward, conversationReply, messageToAnswer, recipientSource } from './start';

const message = (patch: Partial<MailSummary> & Record<string, unknown> = {}): MailSummary => ({
  id: 'acc:INBOX:7',
  account_id: 'acc',
  mailbox: 'INBOX',
  uid: 7,
  subject: 'Plans',
  from_address: 'bea@example.org',
  from_name: 'Bea',
  to_addresses: 'me@example.org',
  cc_addresses: '',
  bcc_addresses: '',
  received_at: '2024-01-01T10:00:00Z',
  message_id: '<m7@example.org>',
  reference_ids: '<m1@example.org> <m5@example.org>',
  is_read: true,
  has_attachments: false,
  ...patch,
});
const cite = ({ date, sender }: { date: string; sender: string }) => `On ${date}, ${sender} wrote:`;
const labels = { originalMessage: 'Original message', from: 'From', date: 'Date', subject: 'Subject', to: 'To' };
const when = localDateTime('2024-01-01T10:00:00Z');

describe('subjects', () => {
  it.each([
    ['Plans', 'Re: Plans'],
    ['RE: Plans', 'RE: Plans'],
    ['', 'Re: '],
  ])('reply to %j', (subject, out) => {
    expect(replySubject(subject, 'Re:')).toBe(out);
  });
  it.each([
    ['  Plans ', 'Fwd: Plans'],
    ['FWD: Plans', 'FWD: Plans'],
    ['', 'Fwd:'],
  ])('forward of %j', (subject, out) => {
    expect(forwardSubject(subject, 'Fwd:')).toBe(out);
  });
  it('a reply or forward of a subject that already has its prefix behind a direction mark adds none', () => {
    const marked = message({ subject: '\u200FRe: Plans' });
    expect(replySeed(marked, { to: 'Bea <bea@example.org>', cc: '' }, { body: '', bodyHtml: '' }, 'Re:', []).subject).toBe('Re: Plans');
    expect(forwardSeed(message({ subject: '\u202AFwd: Plans\u202C' }), { body_text: '' }, { body: '', bodyHtml: '' }, 'Fwd:').subject).toBe('Fwd: Plans');
  });
});

describe('buildReplyQuote', () => {
  it('quotes plain text line by line under the citation', () => {
    const q = buildReplyQuote(message(), 'one\r\ntwo\rthree', null, cite);
    expect(q.body).toBe(`On ${when}, Bea <bea@example.org> wrote:\n> one\n> two\n> three`);
    expect(q.bodyHtml).toBe(
      `<p><br></p><div class="moz-cite-prefix">On ${when}, Bea &lt;bea@example.org&gt; wrote:</div>` +
        '<blockquote type="cite">one<br>two<br>three</blockquote>',
    );
  });

  it('an empty body gives one quoted line', () => {
    expect(buildReplyQuote(message({ from_name: null }), '', null, cite).body).toBe(`On ${when}, bea@example.org wrote:\n> `);
  });

  it('quoted markup cannot close the quote or leave the marker', () => {
    const hostile = '</div></blockquote><p>outside?</p><!-- <div data-pelso-quoted-email="false">';
    const { bodyHtml } = buildReplyQuote(message(), 'x', hostile, cite);
    const doc = new DOMParser().parseFromString(sanitizeComposeHtml(bodyHtml, true), 'text/html');
    const quote = doc.querySelector('blockquote[type="cite"]')!;
    const marker = quote.querySelector(':scope > div[data-pelso-quoted-email="true"]')!;
    expect(marker.textContent).toContain('outside?');
    expect(doc.body.lastElementChild).toBe(quote);
    expect(quote.children).toHaveLength(1);
  });

  it('keeps the quoted HTML inside a marker that survives clean-up', () => {
    const { bodyHtml } = buildReplyQuote(message(), 'x', '<table><tr><td style="color: red">cell</td></tr></table>', cite);
    expect(sanitizeComposeHtml(bodyHtml, true)).toContain(
      '<div data-pelso-quoted-email="true"><table><tbody><tr><td style="color: red">cell</td></tr></tbody></table></div>',
    );
  });
});

describe('buildForwardQuote', () => {
  it('a plain-text forward puts the escaped text with line breaks after the header block', () => {
    const q = buildForwardQuote(message({ to_addresses: 'Me <me@example.org>' }), { body_text: 'a < b\nc' }, labels);
    expect(q.body).toBe(
      `\n\n---------- Original message ----------\nFrom: Bea <bea@example.org>\nDate: ${when}\nSubject: Plans\nTo: Me <me@example.org>\n\na < b\nc`,
    );
    expect(q.bodyHtml).toBe(
      '<p><br></p><div>---------- Original message ----------<br>From: Bea &lt;bea@example.org&gt;<br>' +
        `Date: ${when}<br>Subject: Plans<br>To: Me &lt;me@example.org&gt;</div><br><div>a &lt; b<br>c</div>`,
    );
  });

  it('an HTML forward carries the original in a marker', () => {
    const q = buildForwardQuote(message(), { body_text: 'x', body_html: '<p>Hello</p>' }, labels);
    expect(q.bodyHtml.endsWith('<br><div data-pelso-quoted-email="true"><p>Hello</p></div>')).toBe(true);
  });
});

describe('a stranger\'s bidi controls in the new message', () => {
  // Shown as written, "Evil gnp.exe Corp" reads "Evil exe.png Corp" and the subject "Invoice exe.jpg paid".
  const evil = message({
    from_name: 'Evil \u202Egnp.exe\u202C Corp',
    from_address: 'evil@example.org',
    subject: 'Invoice \u202Egpj.exe\u202C paid',
    to_addresses: '\u2067Me\u2069 <me@example.org>, \u200FAnn <ann@example.org>',
  });
  const bodyText = 'Pay \u202Egpj.exe\u202C now\n\u200Fthanks';
  const shownHtml = (html: string) => new DOMParser().parseFromString(sanitizeComposeHtml(html, true), 'text/html');
  it.each([
    ['a plain-text', null, 'Pay \u202Egpj.exe\u202C now\u200Fthanks'],
    ['an HTML', '<p>Pay \u202Egpj.exe\u202C now</p><p dir="rtl">\u200Fthanks</p>', 'Pay \u202Egpj.exe\u202C now\u200Fthanks'],
  ])('%s message: the attribution line and the header block read in order, the quoted body keeps its characters', (_, html, quoted) => {
    const reply = buildReplyQuote(evil, bodyText, html, cite);
    const attribution = `On ${when}, Evil gnp.exe Corp <evil@example.org> wrote:`;
    expect(reply.body).toBe(`${attribution}\n> Pay \u202Egpj.exe\u202C now\n> \u200Fthanks`);
    const replyDoc = shownHtml(reply.bodyHtml);
    expect(replyDoc.querySelector('.moz-cite-prefix')?.textContent).toBe(attribution);
    expect(replyDoc.querySelector('blockquote[type="cite"]')?.textContent).toBe(quoted);

    const forward = buildForwardQuote(evil, { body_text: bodyText, body_html: html }, labels);
    const headerLines = [
      '---------- Original message ----------',
      'From: Evil gnp.exe Corp <evil@example.org>',
      `Date: ${when}`,
      'Subject: Invoice gpj.exe paid',
      'To: Me <me@example.org>, Ann <ann@example.org>',
    ];
    expect(forward.body).toBe(['', '', ...headerLines, '', bodyText].join('\n'));
    const forwardDoc = shownHtml(forward.bodyHtml);
    const block = forwardDoc.body.querySelector(':scope > div')!;
    expect([...block.childNodes].filter((n) => n.nodeName !== 'BR').map((n) => n.textContent)).toEqual(headerLines);
    expect(block.nextElementSibling?.nextElementSibling?.textContent).toBe(quoted);
  });
});

describe('seeds', () => {
  it('a reply carries the thread references and leaves Cc out when empty', () => {
    const seed = replySeed(message(), { to: 'Bea <bea@example.org>', cc: '' }, { body: 'b', bodyHtml: 'h' }, 'Re:', ['a', 'b']);
    expect(seed).toEqual({
      accountId: 'acc',
      to: 'Bea <bea@example.org>',
      subject: 'Re: Plans',
      body: 'b',
      bodyHtml: 'h',
      inReplyTo: '<m7@example.org>',
      references: '<m1@example.org> <m5@example.org> <m7@example.org>',
      contextMessageIds: ['a', 'b'],
    });
    const bare = replySeed(message({ message_id: null, reference_ids: null }), { to: 'x@example.org', cc: 'y@example.org' }, { body: '', bodyHtml: '' }, 'Re:', []);
    expect(bare.inReplyTo).toBeUndefined();
    expect(bare.references).toBeUndefined();
    expect(bare.cc).toBe('y@example.org');
  });

  it('a forward fetches the original attachments only when one is more than embedded', () => {
    const quote = { body: '', bodyHtml: '' };
    expect(forwardSeed(message(), { body_text: '', attachments: [{ presentation: 'embedded' }] }, quote, 'Fwd:').forwardMessageId).toBeUndefined();
    const seed = forwardSeed(message(), { body_text: '', attachments: [{ presentation: 'embedded' }, { presentation: 'both' }] }, quote, 'Fwd:');
    expect(seed.forwardMessageId).toBe('acc:INBOX:7');
    expect(seed.contextMessageIds).toEqual(['acc:INBOX:7']);
    expect(seed.to).toBeUndefined();
  });

  it('sending again keeps the stored lists as they are', () => {
    const seed = sendAgainSeed(message({ to_addresses: 'a@example.org, broken', bcc_addresses: 'b@example.org' }), { body_text: 't', body_html: '<p>t</p>' });
    expect(seed).toEqual({ accountId: 'acc', to: 'a@example.org, broken', bcc: 'b@example.org', subject: 'Plans', body: 't', bodyHtml: '<p>t</p>' });
  });
});

describe('which message a reply answers', () => {
  const mine = message({ id: 'm3', from_address: 'Me@example.org' });
  const theirs = message({ id: 'm2', from_address: 'bea@example.org' });
  const older = message({ id: 'm1', from_address: 'cy@example.org' });
  it('the newest message not from the user, else the newest', () => {
    expect(messageToAnswer([older, theirs, mine], 'me@example.org')?.id).toBe('m2');
    expect(messageToAnswer([mine], 'me@example.org')?.id).toBe('m3');
    expect(messageToAnswer([older, theirs, mine], undefined)?.id).toBe('m3');
  });
  it('a reply to the user\'s own message is addressed from the newest message of someone else', () => {
    expect(recipientSource(mine, [older, theirs, mine], 'me@example.org').id).toBe('m2');
    expect(recipientSource(mine, [mine], 'me@example.org').id).toBe('m3');
    expect(recipientSource(theirs, [older, theirs, mine], 'me@example.org').id).toBe('m2');
  });
  const thread = (messages: MailSummary[]): MailConversation => ({
    id: 't', messages, latest: messages[messages.length - 1], unread: false, hasAttachments: false, participants: [],
  });
  it('a reply to a conversation answers its message to answer, with the whole conversation as context', () => {
    const options = conversationReply(thread([older, theirs, mine]), 'me@example.org', true);
    expect(options?.message.id).toBe('m2');
    expect(options?.conversation?.map((m) => m.id)).toEqual(['m1', 'm2', 'm3']);
    expect(options?.replyAll).toBe(true);
    expect(options?.ownAddress).toBe('me@example.org');
    expect(conversationReply(thread([older, theirs, mine]), undefined)?.message.id).toBe('m3');
    expect(conversationReply(thread([older, theirs, mine]), undefined)?.replyAll).toBe(false);
    expect(conversationReply(null, 'me@example.org')).toBeUndefined();
    expect(conversationReply({ ...thread([older]), messages: [] }, 'me@example.org')).toBeUndefined();
  });
  it('a conversation is forwarded by its latest message, even when the user sent it', () => {
    expect(conversationForward(thread([older, theirs, mine]))?.id).toBe('m3');
    expect(conversationForward(undefined)).toBeUndefined();
  });
});

describe('parseMailtoUrl', () => {
  it.each([
    ['MAILTO:j%C3%B6rg%40example.org?subject=Hello%20there&cc=c@example.org&body', { to: 'jörg@example.org', cc: 'c@example.org', subject: 'Hello there', body: '' }],
    ['mailto:a@example.org?to=b@example.org&to=&subject=1+1&subject=ignored', { to: 'a@example.org, b@example.org', subject: '1+1' }],
    ['mailto:?body=hi%0Athere&bcc=secret@example.org&X-Other=1', { body: 'hi\nthere' }],
    ['mailto:a@example.org?&&Subject=Caps', { to: 'a@example.org', subject: 'Caps' }],
  ])('%s', (url, fields) => {
    expect(parseMailtoUrl(url)).toEqual(fields);
  });
  it.each(['https://example.org', 'mailto:a%ZZ@example.org', 'mailto:a@example.org?subject=%E0%A4%A'])('%s gives nothing', (url) => {
    expect(parseMailtoUrl(url)).toBeUndefined();
  });
});
