/// <reference types="vite/client" />

declare const __OVREL_VERSION__: string;
