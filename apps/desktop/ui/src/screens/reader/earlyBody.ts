// The body of the message a click is about to open in the reading pane, asked for with the click itself:
// the pane's cards are drawn first and would otherwise ask only then, a request's time later. One body is
// held, for a few seconds at most, and handed to the first load of that message.

const HELD_MS = 3000;

let held: { id: string; body: Promise<unknown>; at: number } | null = null;

export function loadBodyEarly(messageId: string, load: (messageId: string) => Promise<unknown>, now = Date.now()): void {
  const body = load(messageId);
  // A failure is the card's to show when it asks; here it is only kept from going unhandled.
  body.catch(() => {});
  held = { id: messageId, body, at: now };
}

/** A loader that takes the body asked for early when it is this message's, else loads it. */
export function withEarlyBody(load: (messageId: string) => Promise<unknown>, clock: () => number = Date.now) {
  return (messageId: string): Promise<unknown> => {
    const early = held;
    if (early && early.id === messageId) {
      held = null;
      if (clock() - early.at <= HELD_MS) return early.body;
    }
    return load(messageId);
  };
}
