/**
 * A byte count as a person reads it, the one way everywhere a file or a download is sized (the reader,
 * the forward and compose windows, language packs): 1023 B, 2 KB, 1.5 MB, 12 MB.
 */
export function formatByteSize(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1_048_576) return `${Math.round(n / 1024)} KB`;
  const mb = n / 1_048_576;
  return n >= 10_485_760 ? `${Math.round(mb)} MB` : `${mb.toFixed(1)} MB`;
}
