import { describe, expect, it } from 'vitest';
import { lookupProfile, pageTitle, storageKey, type FrontendProfile } from './config';

const staging = { name: 'staging' } as FrontendProfile;
const production = { name: 'production' } as FrontendProfile;

describe('profiles', () => {
  it('finds a profile only under its own name', () => {
    const profiles = { staging, production, broken: { name: 'other' } as FrontendProfile };
    expect(lookupProfile('staging', profiles)).toBe(staging);
    expect(() => lookupProfile('broken', profiles)).toThrow('unknown Tavolenda environment "broken"');
    expect(() => lookupProfile('toString', profiles)).toThrow('unknown Tavolenda environment "toString"');
  });

  it('carries both profiles of the configuration, frozen', () => {
    const p = lookupProfile('production');
    expect(p.appName).toBe('Tavolenda');
    expect(lookupProfile('staging').appName).toBe('Tavolenda Staging');
    expect(Object.isFrozen(p)).toBe(true);
    expect(new URL(p.lpisOrigin).origin).toBe(p.lpisOrigin);
    expect(new URL(lookupProfile('staging').lpisOrigin).hostname).toBe('127.0.0.1');
  });

  it('marks staging keys and titles', () => {
    expect(storageKey('tavolenda_lang', production)).toBe('tavolenda_lang');
    expect(storageKey('tavolenda_lang', staging)).toBe('tavolenda:staging:tavolenda_lang');
    expect(pageTitle('Tavolenda', production)).toBe('Tavolenda');
    expect(pageTitle('Tavolenda', staging)).toBe('[Staging] Tavolenda');
    expect(pageTitle('[Staging] Tavolenda', staging)).toBe('[Staging] Tavolenda');
  });
});
