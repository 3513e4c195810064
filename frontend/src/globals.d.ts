// Values the build puts into the bundle (vite.config.ts).
declare const __TAVOLENDA_CONFIG__: Record<string, unknown>;
declare const __TAVOLENDA_ENVIRONMENT__: string;
declare const __TAVOLENDA_CALENDAR_UID_DOMAIN__: string;
