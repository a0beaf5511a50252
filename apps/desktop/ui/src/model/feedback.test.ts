import { describe, expect, it } from 'vitest';
import { buildFeedbackSeed, feedbackAccount, FEEDBACK_ADDRESS } from './feedback';

const ok = (v: string) => () => Promise.resolve(v);
const fails = () => Promise.reject(new Error('no plug-in'));

describe('the feedback message', () => {
  it('fills the ten-line template with the installation facts', async () => {
    const seed = await buildFeedbackSeed('acc-1', 'en', { appVersion: ok('0.4.4'), osName: ok('Linux'), osVersion: ok('6.1'), architecture: ok('x86_64') });
    expect(seed).toMatchObject({ accountId: 'acc-1', to: FEEDBACK_ADDRESS, subject: 'Pelso feedback' });
    expect(seed.body.split('\n')).toEqual([
      'Hi Pelso team,',
      '',
      '[Write your feedback here]',
      '',
      '---',
      'Automatically included:',
      'Pelso version: 0.4.4',
      'Operating system: Linux 6.1',
      'Architecture: x86_64',
      'Language: en',
    ]);
  });

  it('writes "Unavailable" for a fact that fails or is empty, leaving the others', async () => {
    const seed = await buildFeedbackSeed('acc-1', '', { appVersion: ok(''), osName: ok('Linux'), osVersion: fails, architecture: ok('aarch64') });
    const lines = seed.body.split('\n');
    expect(lines[6]).toBe('Pelso version: Unavailable');
    expect(lines[7]).toBe('Operating system: Linux Unavailable');
    expect(lines[8]).toBe('Architecture: aarch64');
    expect(lines[9]).toBe('Language: Unavailable');
  });

  it('is sent from the filtered account, else the first', () => {
    const accounts = [{ id: 'a' }, { id: 'b' }];
    expect(feedbackAccount('b', accounts)).toBe('b');
    expect(feedbackAccount(null, accounts)).toBe('a');
    expect(feedbackAccount(null, [])).toBeUndefined();
  });
});
