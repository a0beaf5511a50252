import type { ComponentType } from 'react';
import type { WindowRole } from '../roles';

// Each window loads its own screen only: the mailbox window does not parse the compose, settings and
// account screens before its first paint, nor they the mailbox.
export const loadScreen: Record<WindowRole, () => Promise<ComponentType>> = {
  mailbox: () => import('./MailboxWindow').then((m) => m.MailboxWindow),
  compose: () => import('./compose/ComposeWindow').then((m) => m.ComposeWindow),
  reader: () => import('./reader/ReaderWindow').then((m) => m.ReaderWindow),
  settings: () => import('./settings/SettingsWindow').then((m) => m.SettingsWindow),
  account: () => import('./account/AccountWindow').then((m) => m.AccountWindow),
};
