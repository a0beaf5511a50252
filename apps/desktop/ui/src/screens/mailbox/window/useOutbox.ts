import { useState } from 'react';
import type { MailSummary } from '../../../model/conversations';
import { onOutboxChanged } from '../../../shell/events';
import { useShellEvents } from './useShellEvents';

/** The messages on their way out, as the outbox announces them. */
export function useOutbox() {
  const [outbox, setOutbox] = useState<MailSummary[]>([]);
  useShellEvents(
    () => [
      onOutboxChanged((payload) => {
        const change = payload as { phase?: string; message?: MailSummary; id?: string };
        if (change.phase === 'sending' && change.message) {
          const message = change.message;
          setOutbox((o) => [...o.filter((m) => m.id !== message.id), message]);
        } else if (typeof change.id === 'string') {
          setOutbox((o) => o.filter((m) => m.id !== change.id));
        }
      }),
    ],
    [],
  );
  return { outbox, setOutbox };
}
