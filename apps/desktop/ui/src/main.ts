// The entry module: loader glue only; the application module is imported after its dependencies.
import('./DesktopEntry').then((m) => m.start());
