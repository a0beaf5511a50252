import i18next, { type i18n } from 'i18next';
import { initReactI18next } from 'react-i18next';
import { en } from './en';

export const LOCALE_KEY = 'pelso.locale';

/** One resource set, "en"; a stored language without texts falls back to English. */
export function createI18n(language: string, withReact = true): i18n {
  const instance = i18next.createInstance();
  if (withReact) instance.use(initReactI18next);
  void instance.init({
    resources: { en: { translation: en } },
    lng: language,
    fallbackLng: 'en',
    interpolation: { escapeValue: false },
    initImmediate: false,
    returnNull: false,
  } as never);
  return instance;
}

export function storedLocale(storage: Pick<Storage, 'getItem'> = localStorage): string {
  try {
    return storage.getItem(LOCALE_KEY) ?? 'en';
  } catch {
    return 'en';
  }
}
