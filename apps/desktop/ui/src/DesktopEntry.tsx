import './mantineStyles';
import './styles.css';
// The theme's CSS variables and Mantine's responsive classes as a stylesheet (mantineTheme.test.ts keeps
// it equal to what the provider would render), so that the first render does not work them out.
import './mantineTheme.css';
import { MantineProvider } from '@mantine/core';
import { StrictMode, useEffect, type ComponentType } from 'react';
import { createRoot } from 'react-dom/client';
import { I18nextProvider } from 'react-i18next';
import { createI18n, storedLocale } from './i18n/i18n';
import { afterNextPaint } from './screens/deferred';
import { colorSchemeManager, theme } from './theme';

let paintSignalled = false;

// Marks the first painted frame of the screen, for the start-up benchmark and the real-window tests. It runs
// after React's first commit (render() only schedules it), and waits two frames so that commit has painted.
function FirstPaint(): null {
  useEffect(() => {
    if (paintSignalled) return;
    paintSignalled = true;
    afterNextPaint(() => {
      document.documentElement.dataset.pelsoPainted = String(Math.round(performance.now()));
      // Present only when the shell runs for the start-up benchmark.
      (window as { webkit?: { messageHandlers?: { firstPaint?: { postMessage(v: unknown): void } } } })
        .webkit?.messageHandlers?.firstPaint?.postMessage(null);
    });
  }, []);
  return null;
}

export async function start(screen: Promise<ComponentType>): Promise<void> {
  document.documentElement.dataset.pelsoStarted = String(Math.round(performance.now()));
  const i18n = createI18n(storedLocale());
  const root = document.getElementById('root');
  if (!root) return;
  const Screen = await screen;
  createRoot(root).render(
    <StrictMode>
      <I18nextProvider i18n={i18n}>
        <MantineProvider theme={theme} colorSchemeManager={colorSchemeManager} defaultColorScheme="auto" withCssVariables={false}
          withGlobalClasses={false}>
          <Screen />
          <FirstPaint />
        </MantineProvider>
      </I18nextProvider>
    </StrictMode>,
  );
}
