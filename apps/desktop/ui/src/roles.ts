export type WindowRole = 'mailbox' | 'compose' | 'reader' | 'settings' | 'account';

/** The page's `view` parameter picks the role; anything unlisted is the mailbox window. */
export function roleForView(view: string | null): WindowRole {
  switch (view) {
    case 'compose':
    case 'reader':
    case 'settings':
    case 'account':
      return view;
    default:
      return 'mailbox';
  }
}
