import { describe, expect, it } from 'vitest';
import { formatByteSize } from './byteSize';

describe('byte sizes as a person reads them', () => {
  it.each([
    [0, '0 B'], [1023, '1023 B'], [1024, '1 KB'], [1025, '1 KB'], [1536, '2 KB'], [4548, '4 KB'], [1048575, '1024 KB'],
    [1048576, '1.0 MB'], [1572864, '1.5 MB'], [10485759, '10.0 MB'], [10485760, '10 MB'], [12582912, '12 MB'],
    [26214400, '25 MB'],
  ])('%d bytes read %s', (bytes, text) => {
    expect(formatByteSize(bytes)).toBe(text);
  });
});
