import '@mantine/core/styles.css';
import './styles.css';
import { MantineProvider } from '@mantine/core';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { I18nextProvider } from 'react-i18next';
import { createI18n, storedLocale } from './i18n/i18n';
import { MailboxWindow } from './screens/MailboxWindow';
import { AccountWindow } from './screens/account/AccountWindow';
import { SettingsWindow } from './screens/settings/SettingsWindow';
import { ComposeWindow, ReaderWindow } from './screens/SecondaryWindows';
import { colorSchemeManager, theme } from './theme';
import { roleForView } from './roles';

function Root() {
  const role = roleForView(new URLSearchParams(window.location.search).get('view'));
  const screen =
    role === 'compose' ? <ComposeWindow /> :
    role === 'reader' ? <ReaderWindow /> :
    role === 'settings' ? <SettingsWindow /> :
    role === 'account' ? <AccountWindow /> : <MailboxWindow />;
  return (
    <MantineProvider theme={theme} colorSchemeManager={colorSchemeManager} defaultColorScheme="auto">
      {screen}
    </MantineProvider>
  );
}

export function start(): void {
  document.documentElement.dataset.pelsoStarted = String(Math.round(performance.now()));
  const i18n = createI18n(storedLocale());
  const root = document.getElementById('root');
  if (!root) return;
  createRoot(root).render(
    <StrictMode>
      <I18nextProvider i18n={i18n}>
        <Root />
      </I18nextProvider>
    </StrictMode>,
  );
  // First paint of the frame, for the start-up benchmark.
  requestAnimationFrame(() => requestAnimationFrame(() => {
    document.documentElement.dataset.pelsoPainted = String(Math.round(performance.now()));
    // Present only when the shell runs for the start-up benchmark.
    (window as { webkit?: { messageHandlers?: { firstPaint?: { postMessage(v: unknown): void } } } })
      .webkit?.messageHandlers?.firstPaint?.postMessage(null);
  }));
}
