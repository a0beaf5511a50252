import { Divider, Stack, Switch, Text } from '@mantine/core';
import { useTranslation } from 'react-i18next';
import type { ConsentState, UsageAccount } from '../../shell/usage';
import { ProcessingDisclosure, UsageDataPreview } from '../updates/UsageConsent';

/** The privacy section: the usage-report switch, what the report holds, and how data is handled. */
export function PrivacySettings({ accounts, consent, onConsentChange }: {
  accounts: readonly UsageAccount[];
  consent: ConsentState;
  onConsentChange: (enabled: boolean) => void;
}) {
  const { t } = useTranslation();
  const enabled = consent === 'enabled';
  return (
    <Stack gap="sm" className="privacy-settings" data-consent={consent}>
      <h2>{t('settings.analyticsTitle')}</h2>
      <Text size="sm">{t('settings.analyticsBody')}</Text>
      <Switch className="analytics-switch" name="analyticsEnabled" label={t('settings.analyticsEnable')}
        description={t('settings.analyticsDisclosure')} checked={enabled}
        onChange={(e) => onConsentChange(e.currentTarget.checked)} />
      <UsageDataPreview accounts={accounts} enabled={enabled} />
      <ProcessingDisclosure />
      <Divider />
      <h2>{t('settings.privacy')}</h2>
      <Text size="sm">{t('settings.privacyBody')}</Text>
    </Stack>
  );
}
