import { Button, Group, Modal, Stack, Text } from '@mantine/core';
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { desktopApi } from '../../shell/desktopApi';
import { isInsideShell } from '../../shell/shell';
import { buildUsagePayload, PRIVACY_DETAILS_URL, type UsageAccount, type UsagePayload } from '../../shell/usage';

function openPrivacyDetails() {
  if (!isInsideShell()) {
    window.open(PRIVACY_DETAILS_URL, '_blank', 'noopener');
    return;
  }
  void desktopApi.openExternal(PRIVACY_DETAILS_URL).catch((e: unknown) => console.error(e));
}

/** The processing disclosure with its link to the privacy details. */
export function ProcessingDisclosure() {
  const { t } = useTranslation();
  return (
    <Text size="sm" className="analytics-processing">
      {t('settings.analyticsProcessingDisclosure')}{' '}
      <button type="button" className="native-link analytics-privacy-details" onClick={openPrivacyDetails}>
        {t('settings.analyticsPrivacyDetails')}
      </button>
    </Text>
  );
}

/** What the report holds, built when opened (with the month's token only while sharing is on). */
export function UsageDataPreview({ accounts, enabled }: { accounts: readonly UsageAccount[]; enabled: boolean }) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const [payload, setPayload] = useState<UsagePayload | null>(null);
  const generation = useRef(0);

  useEffect(() => {
    const mine = ++generation.current;
    setPayload(null);
    if (!open) return;
    void buildUsagePayload(accounts, enabled, new Date()).then((p) => {
      if (generation.current === mine) setPayload(p);
    });
  }, [open, accounts, enabled]);

  return (
    <details className="analytics-data-preview" open={open} onToggle={(e) => setOpen((e.currentTarget as HTMLDetailsElement).open)}>
      <summary>{t('settings.analyticsPreview')}</summary>
      <Text size="xs" c="dimmed">
        {enabled ? t('settings.analyticsPreviewEnabled') : t('settings.analyticsPreviewDisabled')}
      </Text>
      {open ? (
        payload === null ? (
          <Text size="xs" className="analytics-preview-loading">{t('settings.analyticsPreviewLoading')}</Text>
        ) : (
          <pre className="analytics-preview-json" aria-label={t('settings.analyticsPreview')}>
            <code>{JSON.stringify(payload, null, 2)}</code>
          </pre>
        )
      ) : null}
    </details>
  );
}

/** Asked once in the mailbox window, while the consent is unknown; only its two buttons close it. */
export function UsageConsentDialog({ accounts, opened, onChoose }: {
  accounts: readonly UsageAccount[];
  opened: boolean;
  onChoose: (enabled: boolean) => void;
}) {
  const { t } = useTranslation();
  return (
    <Modal opened={opened} onClose={() => {}} centered withCloseButton={false} closeOnClickOutside={false} closeOnEscape={false}
      title={t('settings.analyticsTitle')} className="usage-consent-dialog" size="lg">
      <Stack gap="sm">
        <Text size="sm">{t('settings.analyticsBody')}</Text>
        <Text size="xs" c="dimmed">{t('settings.analyticsDisclosure')}</Text>
        <ProcessingDisclosure />
        <UsageDataPreview accounts={accounts} enabled={false} />
        <Group justify="flex-end">
          <Button variant="default" className="analytics-keep-off" data-autofocus onClick={() => onChoose(false)}>{t('settings.analyticsKeepOff')}</Button>
          <Button className="analytics-enable" onClick={() => onChoose(true)}>{t('settings.analyticsEnable')}</Button>
        </Group>
      </Stack>
    </Modal>
  );
}
