import { describe, expect, it } from 'vitest';
import { isPermanentDeleteKey } from './mailActions';
import { keyCombo } from './keys';

describe('key names', () => {
  it.each([
    [['Mod', 'Enter'], 'Linux x86_64', 'Ctrl+Enter'],
    [['Mod', 'Enter'], 'MacIntel', '⌘↵'],
    [['Mod', 'Shift', 'F'], 'Linux x86_64', 'Ctrl+Shift+F'],
    [['Mod', 'Shift', 'F'], 'MacIntel', '⇧⌘F'],
    [['Shift', 'Delete'], 'Linux aarch64', 'Shift+Delete'],
    [['Mod', 'N'], 'Win32', 'Ctrl+N'],
  ])('%j on %s reads %s', (parts, platform, text) => {
    expect(keyCombo(parts, platform)).toBe(text);
  });

  it('deletes for good with Shift+Delete everywhere, Shift+Backspace only on a Mac', () => {
    const press = (key: string) => ({ key, shiftKey: true, repeat: false });
    expect(isPermanentDeleteKey(press('Delete'), 'Linux x86_64')).toBe(true);
    expect(isPermanentDeleteKey(press('Backspace'), 'Linux x86_64')).toBe(false);
    expect(isPermanentDeleteKey(press('Backspace'), 'MacIntel')).toBe(true);
  });
});
