// Mantine's tooltip on its own, for DeferredTooltip to fetch after the first paint.
import { Tooltip } from '@mantine/core';

export { Tooltip };
