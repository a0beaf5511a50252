import { Button, Divider, Loader, Stack, Text } from '@mantine/core';
import { useCallback, useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { desktopApi } from '../../shell/desktopApi';
import { askConfirmation } from '../../shell/shell';
import { readPackStatuses, settingsPackSize, withPackRemoved, type TranslationModelStatus } from '../../model/translationPacks';
import { resetOfflineTranslator } from '../../model/offlineTranslator';

/** The offline-translation section of Settings: the catalogue's packs, installed or available, and the
 * removal of installed ones. Packs are downloaded from the reader, where a message asks for one. */
export function TranslationSettings() {
  const { t } = useTranslation();
  const [packs, setPacks] = useState<TranslationModelStatus[]>([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [removing, setRemoving] = useState<string | null>(null);

  const load = useCallback(async () => {
    setLoading(true);
    setError(null);
    try {
      setPacks(readPackStatuses(await desktopApi.translationModels()));
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
    } finally {
      setLoading(false);
    }
  }, []);

  // Loaded each time the section is shown (the section mounts anew on every visit).
  useEffect(() => {
    void load();
  }, [load]);

  const remove = async (pack: TranslationModelStatus) => {
    const language = pack.sourceName;
    const confirmed = await askConfirmation(
      t('translation.remove', { language }),
      t('translation.removeConfirm', { language }),
      t('translation.remove', { language }),
    );
    if (!confirmed) return;
    setRemoving(pack.source);
    setError(null);
    try {
      await resetOfflineTranslator();
      await desktopApi.removeTranslationModel(pack.source);
      setPacks((current) => withPackRemoved(current, pack.source));
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
    } finally {
      setRemoving(null);
    }
  };

  return (
    <Stack gap="sm" className="translation-settings">
      <h2>{t('translation.settingsTitle')}</h2>
      <p>{t('translation.settingsBody')}</p>
      <Divider />
      {loading ? <Loader size="sm" className="translation-packs-loading" /> : null}
      {error ? (
        <Text c="red" className="translation-packs-error">
          {error}
        </Text>
      ) : null}
      <div className="translation-packs">
        {packs.map((pack) => (
          <div key={pack.source} className="translation-pack" data-source={pack.source} data-installed={String(pack.installed)}
            style={{ display: 'flex', alignItems: 'center', justifyContent: 'space-between', gap: 12, padding: '6px 0' }}>
            <div>
              <div className="translation-pack-name">{`${pack.sourceName} → English`}</div>
              <Text size="sm" c="dimmed" className="translation-pack-state">
                {t(pack.installed ? 'translation.installed' : 'translation.available', { size: settingsPackSize(pack.downloadBytes) })}
              </Text>
            </div>
            {pack.installed ? (
              <Button size="xs" color="red" variant="light" className="translation-pack-remove"
                loading={removing === pack.source} onClick={() => void remove(pack)}>
                {t('translation.remove', { language: pack.sourceName })}
              </Button>
            ) : null}
          </div>
        ))}
      </div>
    </Stack>
  );
}
