// The entry module: loader glue only. The window's screen is fetched beside the application module, which
// renders it once both have run.
import { roleForView } from './roles';
import { loadScreen } from './screens/load';

const screen = loadScreen[roleForView(new URLSearchParams(window.location.search).get('view'))]();
import('./DesktopEntry').then((m) => m.start(screen));
