// The "Feedback" entry's message: an ordinary compose window addressed to the maker, with a short template
// and facts about this installation that the person can read and edit before sending.

export const FEEDBACK_ADDRESS = 'feedback@pelso.dev';
export const FEEDBACK_SUBJECT = 'Pelso feedback';
const UNAVAILABLE = 'Unavailable';

export interface InstallationFacts {
  appVersion: () => Promise<string>;
  osName: () => Promise<string>;
  osVersion: () => Promise<string>;
  architecture: () => Promise<string>;
}

export interface FeedbackSeed {
  accountId: string;
  to: string;
  subject: string;
  body: string;
}

// A fact that cannot be had, or is empty, reads "Unavailable"; gathering never fails as a whole.
async function fact(query: () => Promise<string>): Promise<string> {
  try {
    const value = await query();
    return typeof value === 'string' && value.trim() !== '' ? value.trim() : UNAVAILABLE;
  } catch {
    return UNAVAILABLE;
  }
}

export async function buildFeedbackSeed(accountId: string, locale: string | undefined, facts: InstallationFacts): Promise<FeedbackSeed> {
  const [appVersion, osName, osVersion, architecture] = await Promise.all([
    fact(facts.appVersion),
    fact(facts.osName),
    fact(facts.osVersion),
    fact(facts.architecture),
  ]);
  const language = locale && locale.trim() !== '' ? locale : UNAVAILABLE;
  const body = [
    'Hi Pelso team,',
    '',
    '[Write your feedback here]',
    '',
    '---',
    'Automatically included:',
    `Pelso version: ${appVersion}`,
    `Operating system: ${osName} ${osVersion}`,
    `Architecture: ${architecture}`,
    `Language: ${language}`,
  ].join('\n');
  return { accountId, to: FEEDBACK_ADDRESS, subject: FEEDBACK_SUBJECT, body };
}

/** The sending account: the one the window is filtered to, else the first loaded account. */
export function feedbackAccount(selected: string | null, accounts: { id: string }[]): string | undefined {
  if (selected && accounts.some((a) => a.id === selected)) return selected;
  return accounts[0]?.id;
}
