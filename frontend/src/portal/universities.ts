// The Vienna universities the page knows, and how a university is found from an id, a name or
// alias, or the address of its portal. Only WU supports automatic registration.
import { frontendProfile, type FrontendProfile } from '../config';

export interface University {
  readonly id: string;
  readonly name: string;
  readonly portalName: string;
  // Origin of the university's official portal.
  readonly portalUrl: string;
  readonly supported: boolean;
  readonly aliases: readonly string[];
}

type Entry = Omit<University, 'supported' | 'portalUrl'> & { portalUrl: string | null };

// WU's portal is the profile's portal origin (null here); the other addresses are the universities'
// own portals or, where we know no separate portal address, their official web sites.
const ENTRIES: readonly Entry[] = [
  {
    id: 'wu',
    name: 'Wirtschaftsuniversität Wien',
    portalName: 'LPIS',
    portalUrl: null,
    aliases: ['WU', 'WU Wien', 'WU Vienna', 'Wirtschaftsuni Wien', 'Vienna University of Economics and Business'],
  },
  {
    id: 'univie',
    name: 'Universität Wien',
    portalName: 'u:space',
    portalUrl: 'https://uspace.univie.ac.at',
    aliases: ['Uni Wien', 'Universität Wien', 'University of Vienna', 'univie'],
  },
  {
    id: 'tuwien',
    name: 'Technische Universität Wien',
    portalName: 'TISS',
    portalUrl: 'https://tiss.tuwien.ac.at',
    aliases: ['TU Wien', 'TU Vienna', 'Technische Uni Wien'],
  },
  {
    id: 'boku',
    name: 'BOKU University – Universität für Bodenkultur Wien',
    portalName: 'BOKUonline',
    portalUrl: 'https://online.boku.ac.at',
    aliases: ['BOKU', 'BOKU Wien', 'Universität für Bodenkultur', 'Bodenkultur'],
  },
  {
    id: 'meduniwien',
    name: 'Medizinische Universität Wien',
    portalName: 'Med.Campus',
    portalUrl: 'https://campus.meduniwien.ac.at',
    aliases: ['MedUni Wien', 'Medizinische Uni Wien', 'Medical University of Vienna', 'MUW'],
  },
  {
    id: 'vetmeduni',
    name: 'Veterinärmedizinische Universität Wien',
    portalName: 'Vetmedonline',
    portalUrl: 'https://online.vetmeduni.ac.at',
    aliases: ['Vetmeduni', 'Vetmeduni Wien', 'Veterinärmedizinische Uni Wien'],
  },
  {
    id: 'mdw',
    name: 'Universität für Musik und darstellende Kunst Wien',
    portalName: 'mdwOnline',
    portalUrl: 'https://online.mdw.ac.at',
    aliases: ['mdw', 'Musikuniversität Wien', 'Musikuni Wien'],
  },
  {
    id: 'angewandte',
    name: 'Universität für angewandte Kunst Wien',
    portalName: 'base Angewandte',
    portalUrl: 'https://base.uni-ak.ac.at',
    aliases: ['Die Angewandte', 'Angewandte', 'University of Applied Arts Vienna'],
  },
  {
    id: 'akbild',
    name: 'Akademie der bildenden Künste Wien',
    portalName: 'AkademieOnline',
    portalUrl: 'https://akademieonline.akbild.ac.at',
    aliases: ['Akademie der bildenden Künste', 'Akbild', 'Academy of Fine Arts Vienna'],
  },
  {
    id: 'muk',
    name: 'Musik und Kunst Privatuniversität der Stadt Wien',
    portalName: 'MUKonline',
    portalUrl: 'https://online.muk.ac.at',
    aliases: ['MUK', 'MUK Wien', 'Musik und Kunst Privatuniversität'],
  },
  {
    id: 'sfu',
    name: 'Sigmund Freud PrivatUniversität Wien',
    portalName: 'Fakultätsportal',
    portalUrl: 'https://www.sfu.ac.at',
    aliases: ['SFU', 'SFU Wien', 'Sigmund Freud Uni'],
  },
  {
    id: 'webster-vienna',
    name: 'Webster Vienna Private University',
    portalName: 'Webster Student Portal',
    portalUrl: 'https://www.webster.ac.at',
    aliases: ['Webster Vienna', 'Webster University Vienna', 'Webster'],
  },
  {
    id: 'modul',
    name: 'Modul University Vienna',
    portalName: 'MU Online',
    portalUrl: 'https://www.modul.ac.at',
    aliases: ['Modul University', 'MODUL', 'MU Vienna'],
  },
  {
    id: 'jam-music-lab',
    name: 'JAM MUSIC LAB Private University',
    portalName: 'JAM Online',
    portalUrl: 'https://jammusiclab.com',
    aliases: ['JAM MUSIC LAB', 'JAM'],
  },
  {
    id: 'ceu',
    name: 'Central European University Privatuniversität',
    portalName: 'CEU Student Portal',
    portalUrl: 'https://www.ceu.edu',
    aliases: ['CEU', 'Central European University'],
  },
  {
    id: 'charlotte-fresenius',
    name: 'University of Sustainability – Charlotte Fresenius Privatuniversität',
    portalName: 'Student Portal',
    portalUrl: 'https://www.charlotte-fresenius-uni.at',
    aliases: ['Charlotte Fresenius', 'University of Sustainability', 'Charlotte Fresenius Uni'],
  },
  {
    id: 'seeburg-vienna',
    name: 'Privatuniversität Schloss Seeburg – Präsenzstätte Wien',
    portalName: 'Seeburg Student Portal',
    portalUrl: 'https://www.uni-seeburg.at',
    aliases: ['Schloss Seeburg', 'Uni Seeburg', 'Seeburg'],
  },
];

// The university list of a profile (WU's portal is the profile's portal origin).
export function universityList(profile: FrontendProfile = frontendProfile()): readonly University[] {
  return ENTRIES.map((e) =>
    Object.freeze({
      ...e,
      portalUrl: e.portalUrl ?? profile.lpisOrigin,
      supported: e.id === 'wu',
      aliases: Object.freeze([...e.aliases]),
    }),
  );
}

// Accents removed after Unicode decomposition, lower case, "ß" as "ss", every run of characters
// other than a-z and 0-9 as one blank, trimmed.
export function normaliseUniversityName(text: string): string {
  return String(text)
    .toLowerCase()
    .normalize('NFD')
    .replace(/\p{M}+/gu, '')
    .replace(/ß/g, 'ss')
    .replace(/[^a-z0-9]+/g, ' ')
    .trim();
}

// The host of an http or https address without user or password; null for anything else.
function portalHost(text: string): string | null {
  if (!/^https?:\/\//i.test(text.trim())) return null;
  let url: URL;
  try {
    url = new URL(text.trim());
  } catch {
    return null;
  }
  if ((url.protocol !== 'http:' && url.protocol !== 'https:') || url.username || url.password || !url.hostname) {
    return null;
  }
  return url.host.toLowerCase();
}

// The university with this id, normalised name or alias, or portal address host; else null.
export function findUniversity(query: unknown, profile: FrontendProfile = frontendProfile()): University | null {
  if (typeof query !== 'string' || query.trim() === '') return null;
  const list = universityList(profile);
  const byId = list.find((u) => u.id === query.trim());
  if (byId) return byId;
  const host = portalHost(query);
  if (host !== null) return list.find((u) => portalHost(u.portalUrl) === host) ?? null;
  const wanted = normaliseUniversityName(query);
  if (wanted === '') return null;
  return (
    list.find(
      (u) => normaliseUniversityName(u.name) === wanted || u.aliases.some((a) => normaliseUniversityName(a) === wanted),
    ) ?? null
  );
}

// The short name the page shows: "WU Wien" for WU, else the first alias, else the name.
export function universityDisplayName(university: University): string {
  if (university.id === 'wu') return 'WU Wien';
  return university.aliases[0] ?? university.name;
}
