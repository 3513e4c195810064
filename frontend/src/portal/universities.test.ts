import { describe, expect, it } from 'vitest';
import type { FrontendProfile } from '../config';
import { findUniversity, normaliseUniversityName, universityDisplayName, universityList } from './universities';

const production = { name: 'production', lpisOrigin: 'https://lpis.wu.ac.at' } as FrontendProfile;
const staging = { name: 'staging', lpisOrigin: 'http://127.0.0.1:18480' } as FrontendProfile;

describe('normaliseUniversityName', () => {
  it.each([
    ['Wirtschaftsuniversität Wien', 'wirtschaftsuniversitat wien'],
    ['  WU   Wien ', 'wu wien'],
    ['Universität für Bodenkultur', 'universitat fur bodenkultur'],
    ['BOKU University – Universität für Bodenkultur Wien', 'boku university universitat fur bodenkultur wien'],
    ['Akademie der bildenden Künste', 'akademie der bildenden kunste'],
    ['Straße', 'strasse'],
    ['STRASSE', 'strasse'],
    ['GROẞE', 'grosse'],
    ['Med.Campus', 'med campus'],
    ['u:space', 'u space'],
    ['Crème brûlée', 'creme brulee'],
    ['WU\u00a0Wien', 'wu wien'],
    ['Wu\u0308n', 'wun'],
    ['---', ''],
  ])('%j -> %j', (text, want) => {
    expect(normaliseUniversityName(text)).toBe(want);
  });
});

describe('universityList', () => {
  const list = universityList(production);

  it('holds the seventeen universities, WU the only supported one', () => {
    expect(list).toHaveLength(17);
    expect(list.filter((u) => u.supported).map((u) => u.id)).toEqual(['wu']);
    expect(new Set(list.map((u) => u.id)).size).toBe(17);
  });

  it("takes WU's portal from the profile", () => {
    expect(findUniversity('wu', production)!.portalUrl).toBe('https://lpis.wu.ac.at');
    expect(findUniversity('wu', staging)!.portalUrl).toBe('http://127.0.0.1:18480');
  });

  it('has https origins and names and aliases that find only their own university', () => {
    const owners = new Map<string, string>();
    for (const u of list) {
      if (u.id !== 'wu') expect(new URL(u.portalUrl).origin).toBe(u.portalUrl);
      if (u.id !== 'wu') expect(u.portalUrl.startsWith('https://')).toBe(true);
      for (const n of [u.name, ...u.aliases]) {
        const key = normaliseUniversityName(n);
        expect(owners.get(key) ?? u.id, `${n}`).toBe(u.id);
        owners.set(key, u.id);
      }
    }
    expect(new Set(list.map((u) => new URL(u.portalUrl).host)).size).toBe(17);
  });
});

describe('findUniversity', () => {
  it.each([
    ['wu', 'wu'],
    ['tuwien', 'tuwien'],
    ['WU', 'wu'],
    ['wu wien', 'wu'],
    ['WU-Wien', 'wu'],
    ['Wirtschaftsuniversitaet Wien', null],
    ['Wirtschaftsuniversität  Wien', 'wu'],
    ['wirtschaftsuniversitat wien', 'wu'],
    ['TU Wien', 'tuwien'],
    ['Universitaet fuer Bodenkultur', null],
    ['Universität für Bodenkultur', 'boku'],
    ['Akademie der bildenden Kunste', 'akbild'],
    ['https://lpis.wu.ac.at', 'wu'],
    ['https://lpis.wu.ac.at/kdcs/bach-s##/', 'wu'],
    ['http://LPIS.wu.ac.at/', 'wu'],
    ['https://lpis.wu.ac.at:443/x', 'wu'],
    ['https://lpis.wu.ac.at:8443/', null],
    ['https://user:secret@lpis.wu.ac.at/', null],
    ['ftp://lpis.wu.ac.at/', null],
    ['https://evil.example/?lpis.wu.ac.at', null],
    ['https://lpis.wu.ac.at.evil.example/', null],
    ['https://tiss.tuwien.ac.at/course/', 'tuwien'],
    ['https://uspace.univie.ac.at', 'univie'],
    ['Harvard', null],
    ['', null],
    ['   ', null],
  ])('%j -> %s', (query, want) => {
    expect(findUniversity(query, production)?.id ?? null).toBe(want);
  });

  it('finds the staging portal by host and port', () => {
    expect(findUniversity('http://127.0.0.1:18480/login', staging)?.id).toBe('wu');
    expect(findUniversity('http://127.0.0.1:9999/login', staging)).toBeNull();
  });

  it('refuses what is not a text', () => {
    expect(findUniversity(null, production)).toBeNull();
    expect(findUniversity(42, production)).toBeNull();
  });
});

describe('universityDisplayName', () => {
  it.each([
    ['wu', 'WU Wien'],
    ['tuwien', 'TU Wien'],
    ['ceu', 'CEU'],
  ])('%s -> %s', (id, want) => {
    expect(universityDisplayName(findUniversity(id, production)!)).toBe(want);
  });
});
