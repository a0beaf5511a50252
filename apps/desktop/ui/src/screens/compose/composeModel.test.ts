// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import type { MailSummary } from '../../model/conversations';
import {
  accountOptionLabel,
  addAttachments,
  buildDraft,
  bytesToBase64,
  canSend,
  classifySendFailure,
  initialFormValues,
  pendingOutboxMessage,
  readLocalFile,
  sendWarning,
} from './composeModel';
import { invalidAddressItems, replyRecipients } from './addresses';
import { buildReplyQuote, forwardSeed, mailtoSeed, replySeed, sendAgainSeed, type DroppedAttachment } from './seeds';

const file = (name: string, size: number, content = name): DroppedAttachment => ({
  filename: name,
  mime_type: 'application/octet-stream',
  content_base64: content,
  size_bytes: size,
});

describe('addAttachments', () => {
  it('identical bytes are added once, whatever the name', () => {
    const r = addAttachments([], [file('a.txt', 3, 'AAA'), file('copy of a.txt', 3, 'AAA'), file('b.txt', 1, 'BBB')]);
    expect(r).toEqual({ kind: 'added', list: [file('a.txt', 3, 'AAA'), file('b.txt', 1, 'BBB')] });
    expect(addAttachments([file('a.txt', 3, 'AAA')], [file('again.txt', 3, 'AAA')])).toEqual({ kind: 'unchanged' });
  });

  it('exactly 25 MiB passes; one byte more refuses the whole addition', () => {
    expect(addAttachments([], [file('big', 26_214_400)]).kind).toBe('added');
    expect(addAttachments([], [file('small', 10), file('big', 26_214_401)])).toEqual({ kind: 'limit' });
  });

  it('the total and the count count what is already attached', () => {
    const two = [file('x', 26_214_400), file('y', 26_214_400)];
    expect(addAttachments(two, [file('z', 1)])).toEqual({ kind: 'limit' });
    const many = Array.from({ length: 49 }, (_, i) => file(`f${i}`, 1));
    expect(addAttachments(many, [file('n1', 1), file('n2', 1)])).toEqual({ kind: 'limit' });
    expect(addAttachments(many, [file('n1', 1)]).kind).toBe('added');
  });
});

describe('reading a local file', () => {
  const bytes = Uint8Array.from({ length: 20_000 }, (_, i) => (i * 31) % 256);
  it('bytesToBase64 matches the standard encoding across slice boundaries', () => {
    expect(bytesToBase64(bytes)).toBe(Buffer.from(bytes).toString('base64'));
  });
  it('a chosen file becomes an item with its name, type, bytes and size; an empty type is octet-stream', async () => {
    expect(await readLocalFile(new File([bytes], 'data.bin'))).toEqual({
      filename: 'data.bin',
      mime_type: 'application/octet-stream',
      content_base64: Buffer.from(bytes).toString('base64'),
      size_bytes: 20_000,
    });
    expect((await readLocalFile(new File(['hi'], 'a.txt', { type: 'text/plain' }))).mime_type).toBe('text/plain');
    expect((await readLocalFile(new File([], 'empty.txt'))).content_base64).toBe('');
  });
});

describe('the form from its seed', () => {
  const accounts = [{ id: 'a1', email: 'a@example.org' }, { id: 'a2', email: 'b@example.org', display_name: 'B' }];
  it('takes the first account when the seed names none, and keeps a seed account as it is', () => {
    expect(initialFormValues({}, accounts).accountId).toBe('a1');
    expect(initialFormValues({ accountId: 'gone' }, accounts).accountId).toBe('gone');
  });
  it('a quoted body without visible text falls back to the plain body', () => {
    expect(initialFormValues({ body: 'Hi\n\nthere', bodyHtml: '<script>x</script>' }, accounts).bodyHtml).toBe('<p>Hi</p><p>there</p>');
    expect(initialFormValues({ body: 'plain', bodyHtml: '<p>rich <b>text</b></p>' }, accounts).bodyHtml).toBe('<p>rich <b>text</b></p>');
  });
  it('a mailto link with line breaks fills one-line fields that hold what they show, and the draft carries no header from it', () => {
    const cases: Array<[string, Partial<Record<'to' | 'cc' | 'subject', string>>]> = [
      ['mailto:victim@example.org%0D%0ABcc:%20other@example.org', { to: 'victim@example.org Bcc: other@example.org', cc: '', subject: '' }],
      ['mailto:a@example.org?cc=b@example.org%0ABcc:c@example.org&subject=Hi%0D%0A%0D%0AX-Evil:%201',
        { to: 'a@example.org', cc: 'b@example.org Bcc:c@example.org', subject: 'Hi X-Evil: 1' }],
      ['mailto:a@example.org?subject=Plain%20one', { to: 'a@example.org', cc: '', subject: 'Plain one' }],
    ];
    const input = document.createElement('input');
    for (const [url, fields] of cases) {
      const values = initialFormValues(mailtoSeed(url, 'a1')!, accounts);
      expect({ to: values.to, cc: values.cc, subject: values.subject }, url).toEqual(fields);
      // What a field shows is what it holds.
      for (const text of [values.to, values.cc, values.subject]) {
        input.value = text;
        expect(input.value).toBe(text);
      }
      const draft = buildDraft(values, {});
      expect(draft.bcc).toEqual([]);
      expect([...draft.to, ...draft.cc, draft.subject].some((v) => /[\r\n]/.test(v)), url).toBe(false);
    }
    // The address with the rest of the line is one entry that is no address: Send names it instead of sending.
    expect(invalidAddressItems(initialFormValues(mailtoSeed(cases[0][0], 'a1')!, accounts).to)).toEqual(['victim@example.org Bcc: other@example.org']);
  });
  it('a seed from mail fills To, Cc, Bcc and the subject in their written order; the quoted body and what is typed keep their characters', () => {
    // Shown as written, the name reads "Evil exe.png Corp" and the subject "Invoice exe.jpg paid".
    const evil: MailSummary = {
      id: 'a1:INBOX:9',
      account_id: 'a1',
      mailbox: 'INBOX',
      uid: 9,
      subject: 'Invoice \u202Egpj.exe\u202C paid',
      from_address: 'evil@example.org',
      from_name: 'Evil \u202Egnp.exe\u202C Corp',
      to_addresses: 'a@example.org, \u2067Ann\u2069 <ann@example.org>',
      cc_addresses: '\u202EZed <zed@example.org>',
      bcc_addresses: '\u200Fhidden@example.org',
      received_at: '2024-01-01T10:00:00Z',
      is_read: true,
      has_attachments: false,
    };
    const body = 'Pay \u202Egpj.exe\u202C now';
    const quote = buildReplyQuote(evil, body, null, ({ sender }) => `${sender} wrote:`);
    const reply = (all: boolean) => replySeed(evil, replyRecipients(evil, 'a@example.org', all)!, quote, 'Re:', [evil.id]);
    const cases: Array<[string, ReturnType<typeof reply>, Record<'to' | 'cc' | 'bcc' | 'subject', string>]> = [
      ['reply', reply(false), { to: 'Evil gnp.exe Corp <evil@example.org>', cc: '', bcc: '', subject: 'Re: Invoice gpj.exe paid' }],
      ['reply all', reply(true),
        { to: 'Evil gnp.exe Corp <evil@example.org>, Ann <ann@example.org>', cc: 'Zed <zed@example.org>', bcc: '', subject: 'Re: Invoice gpj.exe paid' }],
      ['forward', forwardSeed(evil, { body_text: body }, quote, 'Fwd:'), { to: '', cc: '', bcc: '', subject: 'Fwd: Invoice gpj.exe paid' }],
      ['send again', sendAgainSeed(evil, { body_text: body }),
        { to: 'a@example.org, Ann <ann@example.org>', cc: 'Zed <zed@example.org>', bcc: 'hidden@example.org', subject: 'Invoice gpj.exe paid' }],
      ['mailto', mailtoSeed('mailto:%E2%80%AEevil@example.org?cc=%E2%80%8Fc@example.org&subject=Invoice%20%E2%80%AEgpj.exe%E2%80%AC%20paid', 'a1')!,
        { to: 'evil@example.org', cc: 'c@example.org', bcc: '', subject: 'Invoice gpj.exe paid' }],
      ['new message to an address', { accountId: 'a1', to: '\u2066evil@example.org\u2069' }, { to: 'evil@example.org', cc: '', bcc: '', subject: '' }],
    ];
    for (const [name, seed, fields] of cases) {
      const values = initialFormValues(seed, accounts);
      expect({ to: values.to, cc: values.cc, bcc: values.bcc, subject: values.subject }, name).toEqual(fields);
    }
    // The quoted message is the sender's own text, as the reader shows it.
    expect(initialFormValues(reply(false), accounts).bodyHtml).toContain(body);
    // What the person types is sent as typed.
    const typed = { ...initialFormValues(reply(false), accounts), subject: '\u200F\u05E9\u05DC\u05D5\u05DD' };
    expect(buildDraft(typed, {}).subject).toBe('\u200F\u05E9\u05DC\u05D5\u05DD');
  });
  it('the From choice names an account in its written order', () => {
    expect(accountOptionLabel({ id: 'a3', email: 'eve@example.org', display_name: 'Eve \u202Egnp.exe\u202C \u2067Ltd\u2069' })).toBe('Eve gnp.exe Ltd <eve@example.org>');
    expect(accountOptionLabel({ id: 'a4', email: '\u200Fplain@example.org' })).toBe('plain@example.org');
  });
  it('a To of blanks cannot be sent, nor can a busy window', () => {
    expect(canSend({ accountId: 'a1', to: '   ' }, 'idle')).toBe(false);
    expect(canSend({ accountId: 'a1', to: 'x@example.org' }, 'sending')).toBe(false);
    expect(canSend({ accountId: '', to: 'x@example.org' }, 'idle')).toBe(false);
    expect(canSend({ accountId: 'a1', to: 'x@example.org' }, 'idle')).toBe(true);
  });
});

describe('the draft and its Outbox entry', () => {
  const values = {
    accountId: 'a2',
    to: 'Team: x@example.org, "Doe, J" <j@example.org>',
    cc: '',
    bcc: 'hidden@example.org',
    subject: '',
    bodyHtml: `<p><b>Hi</b> there</p><div data-pelso-quoted-email="true"><img src="data:image/png;base64,AA"></div>`,
    attachments: [file('a.bin', 2, 'AAA')],
  };
  const draft = buildDraft(values, { inReplyTo: '<m@example.org>' });

  it('sends the items as typed, the HTML unchanged and its text beside it', () => {
    expect(draft).toEqual({
      account_id: 'a2',
      to: ['x@example.org', '"Doe, J" <j@example.org>'],
      cc: [],
      bcc: ['hidden@example.org'],
      subject: '',
      body_text: 'Hi there',
      body_html: values.bodyHtml,
      in_reply_to: '<m@example.org>',
      references: null,
      attachments: [{ filename: 'a.bin', mime_type: 'application/octet-stream', content_base64: 'AAA' }],
    });
  });

  it('a body holding only a quoted image goes without HTML and with empty text', () => {
    const d = buildDraft({ ...values, bodyHtml: '<div data-pelso-quoted-email="true"><img src="data:image/png;base64,AA"></div>' }, {});
    expect(d.body_html).toBeNull();
    expect(d.body_text).toBe('');
  });

  it('the Outbox shows an empty subject as "(no subject)" and the sending account as sender', () => {
    const now = new Date('2024-05-01T08:09:10.123Z');
    const pending = pendingOutboxMessage('outbox-1', draft, { id: 'a2', email: 'b@example.org', display_name: 'B' }, '(no subject)', now);
    expect(pending).toMatchObject({
      id: 'outbox-1',
      thread_id: 'outbox-1',
      mailbox: 'Outbox',
      uid: 0,
      subject: '(no subject)',
      from_name: 'B',
      from_address: 'b@example.org',
      to_addresses: 'x@example.org, "Doe, J" <j@example.org>',
      received_at: '2024-05-01T08:09:10.123Z',
      snippet: 'Hi there',
      has_attachments: true,
      body_html: values.bodyHtml,
    });
    const unknown = pendingOutboxMessage('outbox-2', { ...draft, body_html: null, attachments: [] }, undefined, '(no subject)', now);
    expect(unknown.from_address).toBe('');
    expect('from_name' in unknown).toBe(false);
    expect('body_html' in unknown).toBe(false);
    expect(unknown.has_attachments).toBe(false);
  });
});

describe('reading the answers to a send', () => {
  const fields = { to: 'ok@example.org, bob@', cc: 'fine@example.org', bcc: 'x' };
  it.each([
    ['SMTP final delivery status timed out after message submission; delivery may be uncertain; check with the recipients before sending it again', 'uncertain'],
    ['invalid recipient email address', 'invalid-recipients'],
    ['SMTP RCPT TO rejected: 451 try later', 'failed'],
  ])('%s', (text, kind) => {
    expect(classifySendFailure(text, fields).kind).toBe(kind);
  });
  it('names the items that are not addresses', () => {
    expect(classifySendFailure(new Error('invalid recipient email address'), fields)).toEqual({
      kind: 'invalid-recipients',
      text: 'invalid recipient email address',
      items: ['bob@', 'x'],
    });
  });
  it('a delivered message whose Sent copy failed carries its warning', () => {
    expect(sendWarning({ reply: '250 ok', warning: "message was sent, but it could not be saved in the account's Sent folder" })).toMatch(/Sent folder/);
    expect(sendWarning({ reply: '250 ok', warning: null })).toBeUndefined();
    expect(sendWarning('250 ok')).toBeUndefined();
  });
});
